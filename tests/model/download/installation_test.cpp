// The installation: the archive's layout and entries, each file's digest, leftovers of an earlier
// installation, and repairing installed files that only look right.

#include <unistd.h>

#include "model/download/model_download_fixture.hpp"
#include "model/wrapper/model_catalog.hpp"
#include "support/text_file.hpp"

namespace quenlith::model::testing {
namespace {

namespace stdfs = std::filesystem;
using quenlith::testing::readText;
using quenlith::testing::TarEntry;
using Kind = quenlith::testing::TarEntry::Kind;

// Path of the model inside the archive, used below as the target of a hard link to an entry that
// does exist.
const std::string kModel = "Contents/" + std::string(ModelCatalog::visionModelFile);

// Takes the list by value, so the caller's entries stay as they were and each case adds its one
// extra entry to a fresh copy.
std::vector<TarEntry> with(std::vector<TarEntry> entries, TarEntry extra) {
    entries.push_back(std::move(extra));
    return entries;
}

// Each archive matches its published digest, so the transfer succeeds and the refusal comes from
// unpacking or from the layout check. The first attempt must fetch, and the second must reach the
// same error from the kept file.
TEST_F(ModelDownloadTest, ABadArchiveInstallsNothingKeepsTheArchiveAndIsRetriedWithoutARequest) {
    auto noManifest = packEntries();
    // Relies on the manifest being the last of the pack's entries.
    noManifest.pop_back();
    const std::string layout = "The downloaded model archive has an unexpected layout.";
    const std::string unopenable = "The downloaded model archive could not be opened. Retry the download.";
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        std::string error;
    };
    // Two stages refuse. Links, absolute names and parent components already fail while the
    // archive is read, so they report that it could not be opened. Entries that can be unpacked
    // but do not belong there report the layout, or the content folder when Contents is a file.
    const std::vector<Case> cases{
        {"extra top-level entry", with(packEntries(), TarEntry::file("Readme.txt", "hi")), layout},
        {"hidden file in Contents", with(packEntries(), TarEntry::file("Contents/.hidden", "")), layout},
        {"no Manifest.json", noManifest, layout},
        {"Manifest.json a folder", with(noManifest, TarEntry::folder("Manifest.json/")), layout},
        {"symbolic link", with(packEntries(), TarEntry::link("Contents/extra", Kind::symbolicLink, "/etc/passwd")),
         unopenable},
        {"hard link", with(packEntries(), TarEntry::link("Contents/extra", Kind::hardLink, kModel)), unopenable},
        {"absolute name", with(packEntries(), TarEntry::file("/tmp/quenlith-escape", "x")), unopenable},
        {"parent component", with(packEntries(), TarEntry::file("Contents/../../escape", "x")), unopenable},
        {"not an archive", {}, unopenable},
        {"Contents a file",
         {TarEntry::file("Contents", "x"), TarEntry::file("Manifest.json", "{}")},
         "The model archive contains an unsafe content folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty entry list marks the case that is no archive at all; it is served as 4096
        // identical bytes instead.
        if (c.entries.empty()) {
            publishBytes(std::string(4096, 'z'));
        } else {
            publish(c.entries);
        }
        // Removes the archive kept by the case before, so that this one starts with a transfer of
        // its own.
        stdfs::remove_all(downloadFolder());
        const std::size_t before = server_.requestCount();
        auto manager = makeManager();
        download(*manager);
        EXPECT_EQ(errorOf(*manager), c.error);
        EXPECT_GT(server_.requestCount(), before);
        EXPECT_FALSE(stdfs::exists(modelFile()));
        EXPECT_FALSE(stdfs::exists(projectorFile()));
        EXPECT_TRUE(stdfs::exists(archiveFile())) << "a verified archive is kept";
        for (const auto& entry : stdfs::directory_iterator(dataFolder())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".model-install-")) << entry.path();
        }
        // The entry with the absolute name must not have been written to that place, outside the
        // data folder.
        EXPECT_FALSE(stdfs::exists("/tmp/quenlith-escape"));

        const std::size_t afterFirst = server_.requestCount();
        // The same manager runs again with the archive still on disk. An equal request count
        // proves that the error came from checking that file a second time.
        download(*manager);
        EXPECT_EQ(errorOf(*manager), c.error);
        EXPECT_EQ(server_.requestCount(), afterFirst) << "the retry hashes the kept archive again";
    }
}

// The archive as a whole is intact and well formed; what fails is the digest of one file inside
// it. This check is separate from the archive's own digest.
TEST_F(ModelDownloadTest, AFileWhoseDigestDiffersIsNamedAndNothingIsInstalled) {
    PackFiles tampered = fixturePack();
    // Flips one bit of the last byte. The size still agrees with the specification, so the digest
    // has to find the difference, and has to cover the file to its end.
    tampered.projector[tampered.projector.size() - 1] ^= 0x01;
    publish(packEntries(tampered));
    // Set after publishing, so the expected digests and sizes are those of the good files while
    // the archive served carries the altered projector.
    configuration_.specs = {
        {std::string(ModelCatalog::visionModelFile), sha256Of(fixturePack().model),
         static_cast<std::int64_t>(fixturePack().model.size())},
        {std::string(ModelCatalog::visionMmprojFile), sha256Of(fixturePack().projector),
         static_cast<std::int64_t>(fixturePack().projector.size())},
    };
    auto manager = makeManager();
    download(*manager);
    EXPECT_EQ(errorOf(*manager),
              std::string(ModelCatalog::visionMmprojFile) + " failed its integrity check. Retry the download.");
    // The model itself is good, yet it is not moved into place until the projector has passed too.
    // A failure thus leaves no half pack behind.
    EXPECT_FALSE(stdfs::exists(modelFile())) << "the first file waits for the second";
    EXPECT_FALSE(stdfs::exists(projectorFile()));
}

// A leftover is deleted if it is a real folder holding nothing but names an installation creates.
// Anything else stops the download, because deleting it could destroy something the installer did
// not put there.
TEST_F(ModelDownloadTest, StagingLeftoversOfTheRightShapeAreDeletedAndAnyOtherBlocksTheDownload) {
    const std::string unsafe = "A prior model installation left an unsafe staging folder.";
    const auto staging = [this](const std::string& name) { return dataFolder() / (".model-install-" + name); };
    struct Case {
        const char* name;
        std::function<void()> leave;
        bool blocks;
    };
    // The link cases matter most: one replaces the staging folder itself, the other a file of the
    // expected name inside Contents. A familiar name is thus not enough, and the kind of entry
    // counts as well.
    const std::vector<Case> cases{
        {"a regular file", [&] { writeFile(staging("file"), ""); }, true},
        {"a link to a folder",
         [&] {
             stdfs::create_directory(root_.path() / "elsewhere");
             stdfs::create_directory_symlink(root_.path() / "elsewhere", staging("link"));
         },
         true},
        {"a stray entry",
         [&] {
             stdfs::create_directories(staging("stray") / "Contents");
             writeFile(staging("stray") / "Contents" / "notes.txt", "");
         },
         true},
        {"a link inside Contents",
         [&] {
             stdfs::create_directories(staging("inner") / "Contents");
             stdfs::create_symlink("/etc/passwd", staging("inner") / "Contents" / ModelCatalog::visionModelFile);
         },
         true},
        {"a half-finished installation",
         [&] {
             stdfs::create_directories(staging("half") / "Contents");
             writeFile(staging("half") / "Manifest.json", "{}");
             writeFile(staging("half") / "Contents" / ModelCatalog::visionModelFile, "part");
         },
         false},
        {"an empty staging folder", [&] { stdfs::create_directory(staging("empty")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A blocking leftover survives its case by design, so the data folder is wiped and
        // recreated each time. Otherwise it would also block the cases after it.
        stdfs::remove_all(dataFolder());
        stdfs::remove_all(root_.path() / "elsewhere");
        prepare(dataDirectory());
        c.leave();
        const std::size_t before = server_.requestCount();
        auto manager = makeManager();
        download(*manager);
        if (c.blocks) {
            EXPECT_EQ(errorOf(*manager), unsafe);
            // The staging check comes before the transfer, so a refusal costs no request.
            EXPECT_EQ(server_.requestCount(), before);
            // Each case leaves exactly one staging entry, so a count of one means that it was
            // neither deleted nor joined by a new one.
            std::size_t leftovers = 0;
            for (const auto& entry : stdfs::directory_iterator(dataFolder())) {
                leftovers += entry.path().filename().string().starts_with(".model-install-") ? 1 : 0;
            }
            EXPECT_EQ(leftovers, 1u) << "nothing unexpected is deleted";
        } else {
            EXPECT_EQ(errorOf(*manager), std::nullopt);
            EXPECT_TRUE(manager->installed());
            for (const auto& entry : stdfs::directory_iterator(dataFolder())) {
                EXPECT_FALSE(entry.path().filename().string().starts_with(".model-install-")) << entry.path();
            }
        }
    }
}

// Only sizes say a pack is installed: it is ready at once, with no job that hashes gigabytes, deletes a
// file over a catalogue digest (the build's may be placeholders no good file has) or holds a removal
// back.
TEST_F(ModelDownloadTest, APackInstalledBySizeIsReadyAtOnceWithNoJob) {
    std::string corrupt = fixturePack().model;
    // Damages the content but keeps the length, so the file still looks installed to a check by
    // size.
    corrupt[corrupt.size() / 3] ^= 0x40;
    installFiles(corrupt, fixturePack().projector);
    auto placeholders = configuration_;
    for (auto& spec : placeholders.specs) {
        spec.sha256 = std::string(64, '0');
    }
    auto manager = makeManager(placeholders);
    // With the pack already in place, the call returns without queueing work, and the state is
    // ready before any job has run.
    manager->startDownload();
    EXPECT_EQ(dispatcher_->pendingCount(), 0u) << "no job";
    EXPECT_EQ(stateOf(*manager), "ready");
    EXPECT_EQ(manager->statusDict().at("bytes_done"), configuration_.archiveBytes);
    // A successful begin has to be paired with the end below, which closes the removal again. No
    // file is deleted in between, as the later reads show.
    EXPECT_TRUE(manager->beginInstallationRemoval()) << "nothing holds a removal back";
    manager->endInstallationRemoval();
    // Gives a job queued by mistake the chance to run, so the checks below would notice its
    // requests or changed files.
    runJob();
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_EQ(readText(modelFile()), corrupt) << "an installed file of its catalogue size stays";
    EXPECT_EQ(readText(projectorFile()), fixturePack().projector);
    // The ready signal belongs to an installation carried out by a job, not to finding a pack that
    // was already there.
    EXPECT_EQ(readyCalls_.load(), 0);
}

// An installed file of the right size is not taken as a reason to skip it. As the pack is
// incomplete, the job installs both files and overwrites the damaged model.
TEST_F(ModelDownloadTest, TheVerifiedFileReplacesAnInstalledFileOfTheSameSize) {
    std::string corrupt = fixturePack().model;
    corrupt[7] ^= 0x01;
    prepare(storage_.modelsDirectory());
    writeFile(modelFile(), corrupt); // the projector is missing, so the pack is not installed
    auto manager = makeManager();
    download(*manager);
    EXPECT_EQ(errorOf(*manager), std::nullopt);
    EXPECT_EQ(readText(modelFile()), fixturePack().model);
    EXPECT_EQ(readText(projectorFile()), fixturePack().projector);
}

// The link points to a real, empty folder, so following it would work and would put the pack
// outside the data folder. The job has to stop at the link itself, before the first request.
TEST_F(ModelDownloadTest, AModelsFolderThatIsALinkStopsTheJobAndIsNotFollowed) {
    prepare(dataDirectory());
    stdfs::create_directory(root_.path() / "elsewhere");
    stdfs::create_directory_symlink(root_.path() / "elsewhere", modelsFolder());
    auto manager = makeManager();
    download(*manager);
    EXPECT_EQ(errorOf(*manager), "Could not create the model folder.");
    EXPECT_EQ(server_.requestCount(), 0u);
    // Nothing was written through the link, and the next check shows that the link was not
    // replaced by a folder either.
    EXPECT_TRUE(stdfs::is_empty(root_.path() / "elsewhere"));
    EXPECT_TRUE(stdfs::is_symlink(modelsFolder()));
}

// The dispatcher holds jobs until they are run by hand, which lets the test look at the state
// between the start and the job itself.
TEST_F(ModelDownloadTest, StartIsIgnoredWhileAJobRunsAndClearsTheLastError) {
    misbehave_ = [](const quenlith::testing::HttpRequest&) {
        return std::optional<quenlith::testing::HttpReply>(quenlith::testing::HttpReply::text(500, ""));
    };
    auto manager = makeManager();
    manager->startDownload();
    manager->startDownload(); // the job is queued: nothing more is queued
    EXPECT_EQ(dispatcher_->pendingCount(), 1u);
    runJob();
    EXPECT_EQ(stateOf(*manager), "error");

    // Clears the hook, so the server serves the archive normally again and the second attempt can
    // succeed.
    misbehave_ = nullptr;
    manager->startDownload();
    // Both the new state and the cleared error must show as soon as the start returns, while the
    // job is still waiting. Clearing the error on success alone would fail here.
    EXPECT_EQ(stateOf(*manager), "downloading");
    EXPECT_FALSE(manager->statusDict().contains("error"));
    runJob();
    EXPECT_EQ(stateOf(*manager), "ready");
}

} // namespace
} // namespace quenlith::model::testing
