// The uninstall side: the removal guard, stopping a running job, and deleting only trees of exactly
// the shape the manager makes.

#include <sys/stat.h>

#include <thread>

#include "model/download/model_download_fixture.hpp"
#include "model/wrapper/model_catalog.hpp"
#include "support/eventually.hpp"

namespace quenlith::model::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quenlith::testing::eventually;
using quenlith::testing::HttpReply;
using quenlith::testing::HttpRequest;
using quenlith::testing::ReplyOutcome;

// Every path under `folder` with its kind, to show a refused removal changed nothing.
std::vector<std::string> treeOf(const stdfs::path& folder) {
    std::vector<std::string> tree;
    if (!stdfs::exists(folder)) {
        // A missing folder and an empty one give the same empty list, so a test that cares about
        // the difference checks existence itself.
        return tree;
    }
    for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
        // The iterator does not descend into linked folders by default, so such a link is one
        // entry marked with "@" and its target's contents stay out of the list.
        tree.push_back(stdfs::relative(it->path(), folder).string() + (it->is_symlink() ? "@" : ""));
    }
    // Directory iteration has no defined order; sorting makes two listings comparable.
    std::sort(tree.begin(), tree.end());
    return tree;
}

class ModelRemovalTest : public ModelDownloadTest {
protected:
    // The tree of a user who downloaded part of the pack before: the installed files, a partial
    // download, a staging folder of an interrupted installation and the other records of the folder.
    void leaveProductTree() {
        // The whole tree puts five entries directly into the data folder: the models folder, the
        // download folder, two staging folders and state.json. The tests of the entry limit
        // subtract this 5, so adding an entry here means changing them too.
        installFiles(fixturePack().model, fixturePack().projector);
        prepare(storage_.modelDownloadDirectory());
        writeFile(partialFile(), "partial");
        writeFile(archiveFile(), "archive");
        prepare(dataDirectory().appending(".model-install-a"));
        prepare(dataDirectory().appending(".model-install-a").appending("Contents"));
        writeFile(dataFolder() / ".model-install-a" / "Manifest.json", "{}");
        writeFile(dataFolder() / ".model-install-a" / "Contents" / ModelCatalog::visionModelFile, "x");
        // Left empty, as an installation interrupted before it unpacked anything would leave it;
        // removal has to accept this shape as well.
        prepare(dataDirectory().appending(".model-install-b"));
        // The one entry that is not the manager's own, and so the one that must survive a removal.
        writeFile(dataFolder() / "state.json", "{}");
    }
};

// The folder is also checked after the manager is made, so neither constructing a manager nor
// removing may create it.
TEST_F(ModelRemovalTest, WithoutADataFolderThereIsNothingToRemove) {
    auto manager = makeManager();
    ASSERT_FALSE(stdfs::exists(dataFolder()));
    EXPECT_TRUE(manager->removeForUninstall().has_value());
    EXPECT_FALSE(stdfs::exists(dataFolder()));
}

TEST_F(ModelRemovalTest, RemovesTheManagersTreesAndLeavesTheRestOfTheDataFolder) {
    leaveProductTree();
    auto manager = makeManager();
    ASSERT_TRUE(manager->removeForUninstall().has_value());
    EXPECT_EQ(treeOf(dataFolder()), std::vector<std::string>{"state.json"});
}

// Each case builds the accepted tree, spoils it in one place and expects both the error and an
// unchanged listing. The listing compares paths and links, not file contents.
TEST_F(ModelRemovalTest, AnythingUnexpectedRefusesTheRemovalBeforeAnythingIsDeleted) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases{
        {"a third file in models", [&] { writeFile(modelsFolder() / "notes.txt", "mine"); }},
        {"a link in place of a model file",
         [&] {
             // The link takes over an expected name, so the name alone gives no reason to refuse.
             // The file has to go first, because creating a link fails where something already
             // exists.
             stdfs::remove(projectorFile());
             stdfs::create_symlink(dataFolder() / "state.json", projectorFile());
         }},
        {"a folder in model-download", [&] { stdfs::create_directory(downloadFolder() / "QuenlithModel-1.0.0.aar.d"); }},
        {"a stray entry in the last staging folder",
         [&] { writeFile(dataFolder() / ".model-install-b" / "stray", ""); }},
        {"a link in a staging folder's Contents",
         [&] {
             // Staging folder "a" holds just the model file, so the projector's name is still
             // free. The link has a permitted name and place, and its kind is what must be
             // refused.
             stdfs::create_symlink(dataFolder() / "state.json",
                                   dataFolder() / ".model-install-a" / "Contents" / ModelCatalog::visionMmprojFile);
         }},
        {"a staging entry that is a file", [&] { writeFile(dataFolder() / ".model-install-c", ""); }},
        {"a models folder that is a link",
         [&] {
             // The real folder is moved out of the data folder with its valid contents, so
             // everything seen through the link looks right and the link itself is the one fault.
             stdfs::rename(modelsFolder(), root_.path() / "real-models");
             stdfs::create_directory_symlink(root_.path() / "real-models", modelsFolder());
         }},
        {"4,096 entries in the data folder",
         [&] {
             // 4,091 records and the five entries of the product tree make 4,096, the smallest
             // count that is refused; the next test covers 4,095.
             for (int i = 0; i < 4096 - 5; ++i) {
                 writeFile(dataFolder() / ("record-" + std::to_string(i)), "");
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(dataFolder());
        // The moved folder lies outside the data folder, so clearing the data folder does not
        // remove it.
        stdfs::remove_all(root_.path() / "real-models");
        leaveProductTree();
        c.spoil();
        // Taken after spoiling, so the comparison shows the effect of the removal alone.
        const auto before = treeOf(dataFolder());
        auto manager = makeManager();
        EXPECT_EQ(manager->removeForUninstall(), std::unexpected(ModelInstallError::uninstallCleanupFailed));
        // A removal that deleted while it was still checking would already have dropped some trees
        // before meeting a fault in a later one, and the listings would differ.
        EXPECT_EQ(treeOf(dataFolder()), before);
    }
}

TEST_F(ModelRemovalTest, AFullDataFolderJustUnderTheLimitIsStillRemoved) {
    leaveProductTree();
    // 4,090 records and the five product entries make 4,095, one below the refused count.
    for (int i = 0; i < 4095 - 5; ++i) {
        writeFile(dataFolder() / ("record-" + std::to_string(i)), "");
    }
    auto manager = makeManager();
    ASSERT_TRUE(manager->removeForUninstall().has_value());
    EXPECT_FALSE(stdfs::exists(modelsFolder()));
    // Four of the five product entries are gone and state.json stays, so 4,090 records and one
    // file leave 4,091.
    EXPECT_EQ(treeOf(dataFolder()).size(), 4095u - 5u + 1u);
}

TEST_F(ModelRemovalTest, RemovalDuringADownloadAbortsTheTransferAndDeletesThePartialDownload) {
    misbehave_ = [this](const HttpRequest& request) {
        auto reply = HttpReply::fromFile(served_, request);
        // One range of 256 KiB takes 256 pieces at 20 ms each, about 5 seconds, so the transfer is
        // still running when the removal starts.
        reply.pieceBytes = 1024;
        reply.pieceDelay = 20ms;
        return std::optional<HttpReply>(reply);
    };
    auto manager = makeManager();
    manager->startDownload();
    // runJob blocks until the queue is idle, so the job needs its own thread for the removal to be
    // called meanwhile.
    std::thread job([&] { runJob(); });
    ASSERT_TRUE(eventually([&] { return server_.requestCount() == 1; }));
    // Waiting for the partial file as well makes sure there is something on disk for the removal
    // to delete.
    ASSERT_TRUE(eventually([&] { return stdfs::exists(partialFile()); }));

    const auto removed = manager->removeForUninstall();
    job.join();
    // The client closed the connection before the removal returned; the server notices at its next write.
    EXPECT_TRUE(eventually([&] { return server_.outcome(0) == ReplyOutcome::peerClosed; }));
    EXPECT_TRUE(removed.has_value());
    EXPECT_FALSE(stdfs::exists(downloadFolder()));
    EXPECT_FALSE(stdfs::exists(modelsFolder()));
    // Still one request: the aborted transfer was not taken for a failure to retry.
    EXPECT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(stateOf(*manager), "downloading") << "the removal leaves the status as it was";

    // Once the shutdown began, nothing starts again.
    manager->startDownload();
    EXPECT_EQ(dispatcher_->pendingCount(), 0u);
    EXPECT_FALSE(manager->beginInstallationRemoval());
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(ModelRemovalTest, RemovalDuringExtractionTerminatesTheExtractor) {
    const auto tools = root_.path() / "slow-tools";
    stdfs::create_directories(tools);
    // exec replaces the shell with sleep, so terminating the started process ends the sleep itself
    // and leaves no child behind.
    writeFile(tools / "aa", "#!/bin/sh\nexec sleep 60\n");
    stdfs::permissions(tools / "aa", stdfs::perms::owner_all);
    // Must precede makeManager, which hands the layout over. storage_ keeps the layout it was
    // built with, but the root is the same, so the folder helpers still point to the right places.
    layout_ = platform::layout::Layout(root_.path(), tools);
    auto manager = makeManager();
    manager->startDownload();
    std::thread job([&] { runJob(); });
    ASSERT_TRUE(eventually([&] { return manager->statusDict().at("current_file") == "Installing focus engine"; }));
    // The status text can be there before the staging folder is; waiting for both means the
    // removal really has a staging folder to clear.
    ASSERT_TRUE(eventually([&] {
        for (const auto& entry : stdfs::directory_iterator(dataFolder())) {
            if (entry.path().filename().string().starts_with(".model-install-")) {
                return true;
            }
        }
        return false;
    }));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager->removeForUninstall().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the extractor was terminated, not waited out";
    job.join();
    EXPECT_EQ(treeOf(dataFolder()), std::vector<std::string>{});
    EXPECT_EQ(errorOf(*manager), std::nullopt) << "a stopped job reports no failure";
}

TEST_F(ModelRemovalTest, TheGuardKeepsDownloadsAndRemovalsApart) {
    auto manager = makeManager();
    EXPECT_TRUE(manager->beginInstallationRemoval());
    EXPECT_TRUE(manager->beginInstallationRemoval()) << "a second call while pending";
    manager->startDownload();
    EXPECT_EQ(dispatcher_->pendingCount(), 0u) << "no download while a removal is pending";
    EXPECT_EQ(stateOf(*manager), "idle");

    // Ending the removal reopens downloads; the start refused above was dropped, not queued, which
    // is why it is called again.
    manager->endInstallationRemoval();
    manager->startDownload();
    EXPECT_EQ(dispatcher_->pendingCount(), 1u);
    // The job has been queued but has not run yet, and that already counts as busy.
    EXPECT_FALSE(manager->beginInstallationRemoval()) << "a job is queued";
    runJob();
    EXPECT_TRUE(manager->installed());
    EXPECT_TRUE(manager->beginInstallationRemoval()) << "the job ended";
    manager->endInstallationRemoval();

    EXPECT_TRUE(manager->removeForUninstall().has_value());
    // After a completed uninstall the guard stays shut in both directions, although no removal is
    // pending any more.
    EXPECT_FALSE(manager->beginInstallationRemoval());
    manager->startDownload();
    EXPECT_EQ(dispatcher_->pendingCount(), 0u);
}

TEST_F(ModelRemovalTest, AJobThatDoesNotEndInTimeOrACancelledWaitDeletesNothing) {
    std::mutex gate;
    std::unique_lock held(gate);
    // The hook runs on the job's thread after the files are installed, so the job is held at its
    // very end with the model already in place.
    onReady_ = [&] { std::lock_guard passes(gate); }; // the job waits here until the test lets it end
    // Set before makeManager, which copies the count. Three polls keep the timeout short while the
    // job is held.
    removalPolls_ = 3;
    auto manager = makeManager();
    manager->startDownload();
    std::thread job([&] { runJob(); });
    ASSERT_TRUE(eventually([&] { return readyCalls_.load() == 1; }));

    EXPECT_EQ(manager->removeForUninstall(), std::unexpected(ModelInstallError::uninstallCleanupFailed));
    std::stop_source cancel;
    cancel.request_stop();
    // The token is already stopped when the call begins, and the result is the cancellation error,
    // distinct from the one for a job that did not end in time.
    EXPECT_EQ(manager->removeForUninstall(cancel.get_token()), std::unexpected(ModelInstallError::cancelled));
    EXPECT_TRUE(stdfs::exists(modelFile()));

    // The gate has to open before the join, or the job would wait for the lock while the test
    // waits for the job.
    held.unlock();
    job.join();
    // Neither the timed-out nor the cancelled attempt stands in the way of a later one, which
    // deletes everything once the job has ended.
    EXPECT_TRUE(manager->removeForUninstall().has_value());
    EXPECT_FALSE(stdfs::exists(modelsFolder()));
}

} // namespace
} // namespace quenlith::model::testing
