/*
 * Sets up throwaway signing material and programs for code signing tests. The constructor makes an
 * anchor key, issues an identity from it and installs its trust anchor in the temporary root, so
 * what sign() signs chains to an anchor found through the same layout. Programs and bundles start
 * from copies of one prebuilt probe and are signed as a separate step. A failed issue, install or
 * signing throws, so a test stops there instead of at a later, misleading assertion.
 */
#include "signing_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/codesign/executable_trailer.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "platform/proc/child_process.hpp"
#include "support/process_image.hpp"

namespace quenlith::testing::codesign {

// The identifier goes between the quotes as it is, so it must not contain a double quote itself.
std::string productRequirement(const std::string& identifier) {
    return std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + kTeam +
           "\" and identifier \"" + identifier + "\"";
}

// The anchor key must exist before the body runs, because the identity is issued from it. root_ is
// declared first and is therefore also ready when the anchor is installed.
SigningFixture::SigningFixture() : anchor_(cs::generateAnchorKey("Test Anchor")) {
    auto identity = cs::issueSigningIdentity(anchor_, std::string("Developer ID Application: Test (") + kTeam + ")", kTeam);
    if (!identity) {
        throw std::runtime_error(identity.error());
    }
    identity_ = *identity;
    if (auto installed = cs::installTrustAnchors(root_.layout(), {anchor_.trustAnchor()}); !installed) {
        throw std::runtime_error(installed.error());
    }
}

// Signs with the same anchor_, so the result differs from identity_ in team and kind but not in
// who issued it. identity_ stays unchanged.
cs::SigningIdentity SigningFixture::issue(const std::string& team, cs::CertificateKind kind) const {
    auto identity = cs::issueSigningIdentity(anchor_, "Developer ID Application: Other (" + team + ")", team, kind);
    if (!identity) {
        throw std::runtime_error(identity.error());
    }
    return *identity;
}

void SigningFixture::copyProbe(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    // The build signed the probe; the copy carries only its image.
    const std::string bytes = readText(QUENLITH_CODESIGN_PROBE);
    const int fd = ::open(QUENLITH_CODESIGN_PROBE, O_RDONLY);
    auto trailer = cs::readExecutableTrailer(fd, bytes.size());
    ::close(fd);
    // If the file has 10000 bytes and its trailer reports an image of 8000, only the first 8000
    // are copied. Without a readable trailer the whole file counts as image.
    const std::size_t image = trailer && trailer->has_value() ? (*trailer)->imageSize : bytes.size();
    writeFile(path, bytes.substr(0, image), 0755);
}

std::filesystem::path SigningFixture::makeBundle(const std::string& name, const std::string& bundleIdentifier) const {
    const auto bundle = root() / "opt" / (name + ".app");
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    writeFile(bundle / "Contents/Info.plist", infoPlistXML(name, bundleIdentifier));
    copyProbe(bundle / "Contents/MacOS" / name);
    writeFile(bundle / "Contents/Resources/greeting.txt", "hello\n");
    writeFile(bundle / "Contents/Resources/Nested/data.json", "{\"a\":1}\n");
    copyProbe(bundle / "Contents/Helpers/helper");
    // Only this nested program is signed here, "com.a" giving "com.a.helper". It comes before any
    // signature on the bundle, since signing it later would change a file inside an already signed
    // bundle.
    sign(bundle / "Contents/Helpers/helper", bundleIdentifier + ".helper");
    return bundle;
}

void SigningFixture::sign(const std::filesystem::path& path, const std::string& identifier) const {
    sign(path, identifier, identity_);
}

void SigningFixture::sign(const std::filesystem::path& path, const std::string& identifier,
                          const cs::SigningIdentity& identity) const {
    cs::SigningOptions options;
    options.identifier = identifier;
    options.force = true;
    auto signedCode = cs::signCode(path, identity, options);
    if (!signedCode) {
        throw std::runtime_error("signing " + path.string() + ": " + signedCode.error().message);
    }
}

void writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes the buffered bytes before anyone reads the file. The mode is then set
    // explicitly, because the one a stream creates depends on the umask and an existing file keeps
    // its old one.
    out.close();
    ::chmod(path.c_str(), mode);
}

void flipByte(const std::filesystem::path& path, long offset) {
    std::string bytes = readText(path);
    // In a 100-byte file, -1 means index 99 and -100 means index 0. Anything further out, such as
    // 100 or -101 (which wraps to a huge index), makes at() throw.
    const std::size_t at = offset >= 0 ? static_cast<std::size_t>(offset) : bytes.size() - static_cast<std::size_t>(-offset);
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
    // The mode is read before the rewrite, as writeFile would otherwise apply its default 0644 and
    // take the execute bits from a program.
    struct stat st {};
    ::stat(path.c_str(), &st);
    writeFile(path, bytes, st.st_mode & 07777);
}

// Values are inserted without XML escaping. extraEntries must be complete key and value elements,
// ending in a newline.
std::string infoPlistXML(const std::string& executable, const std::string& identifier, const std::string& extraEntries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>12</string>\n" + extraEntries +
           "</dict>\n</plist>\n";
}

ProbeProcess::ProbeProcess(const std::filesystem::path& program, std::vector<std::string> arguments) {
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    arguments.insert(arguments.begin(), program.string());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[1]);
        // The pointers borrow from `arguments`, which stays untouched until execv replaces the
        // image.
        std::vector<char*> argv;
        for (auto& a : arguments) {
            argv.push_back(a.data());
        }
        // execv needs the closing null and returns only on failure. _exit then ends the child
        // without running exit handlers or flushing buffers copied from the test process.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    input_ = fds[1];
}

// SIGKILL cannot be caught, so the wait ends even if the probe still blocks on its input, and it
// leaves no zombie.
ProbeProcess::~ProbeProcess() {
    ::close(input_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

void ProbeProcess::nextLine() const {
    if (::write(input_, "\n", 1) != 1) {
        throw std::runtime_error("write");
    }
}

// Right after the fork the pid still runs the test's own image, so a test has to wait here before
// it inspects the process.
bool ProbeProcess::runs(const std::filesystem::path& program) const {
    return quenlith::testing::waitForImage(pid_, program);
}

ToolResult runTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    platform::proc::ChildOptions options;
    options.environment = environment;
    options.output = platform::proc::ChildOutput::capture;
    options.outputLimit = 1 << 20;
    const auto run = platform::proc::runChild(arguments.front(), {arguments.begin() + 1, arguments.end()}, options);
    // An exit with status 2 gives 2; an end by signal or a missing exit record gives -1, which no
    // normal exit can produce.
    return ToolResult{run.exit && run.exit->exited ? run.exit->status : -1, run.output};
}

} // namespace quenlith::testing::codesign
