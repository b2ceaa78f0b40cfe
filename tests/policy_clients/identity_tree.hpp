#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/codesign/trust_anchors.hpp"
#include "support/temp_root.hpp"

namespace quenlith::clients::test {

namespace stdfs = std::filesystem;

inline constexpr const char* kTeam = "7QK2M5ZR9W";

// A temporary root with a trust anchor of its own and an identity of the product's team, where tests
// install programs (copies of /bin/sleep), our bundles and desktop entries. Root-owned, open to read.
class IdentityTree {
public:
    IdentityTree() : anchor_(platform::codesign::generateAnchorKey("Client Test Anchor")) {
        stdfs::permissions(root_.path(), stdfs::perms(0755));
        ours_ = platform::codesign::issueSigningIdentity(anchor_, "Developer ID Application: Test (7QK2M5ZR9W)", kTeam).value();
        if (!platform::codesign::installTrustAnchors(layout(), {anchor_.trustAnchor()})) {
            throw std::runtime_error("cannot install the trust anchors");
        }
    }

    platform::layout::Layout layout() const { return root_.layout(); }
    stdfs::path path(const std::string& relative) const { return root_.path() / relative; }

    stdfs::path write(const std::string& relative, const std::string& text, stdfs::perms mode = stdfs::perms(0644)) const {
        const auto target = path(relative);
        makeFolders(target.parent_path());
        std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
        stdfs::permissions(target, mode);
        return target;
    }

    // A runnable program at `relative`: a copy of /bin/sleep with `marker` appended after its image (the
    // loader ignores it), so each program has a digest of its own.
    stdfs::path program(const std::string& relative, const std::string& marker = {}) const {
        std::ifstream in(stdfs::canonical("/bin/sleep"), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf() << marker;
        return write(relative, bytes.str(), stdfs::perms(0755));
    }

    // "opt/<name>.app" with an Info.plist naming `identifier` and `executable`, signed unless told not to.
    stdfs::path bundle(const std::string& name, const std::string& identifier, bool sign = true,
                       const std::string& executable = "main") const {
        const std::string relative = "opt/" + name + ".app";
        write(relative + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n"
              "<key>CFBundleExecutable</key><string>" + executable + "</string>\n</dict>\n</plist>\n");
        program(relative + "/Contents/MacOS/" + executable, name);
        if (sign) {
            this->sign(path(relative), identifier);
        }
        return path(relative);
    }

    void sign(const stdfs::path& target, const std::string& identifier,
              const platform::codesign::SigningIdentity* identity = nullptr) const {
        platform::codesign::SigningOptions options;
        options.identifier = identifier;
        options.force = true;
        if (!platform::codesign::signCode(target, identity != nullptr ? *identity : ours_, options)) {
            throw std::runtime_error("cannot sign " + target.string());
        }
    }

    // A desktop entry "<folder>/<id>.desktop" (folder "usr/share/applications" by default).
    stdfs::path entry(const std::string& id, const std::string& name, const std::string& exec,
                      const std::string& extra = {}, const std::string& folder = "usr/share/applications") const {
        return write(folder + "/" + id + ".desktop",
                     "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
    }

    void makeFolders(const stdfs::path& folder) const {
        std::vector<stdfs::path> missing;
        for (auto p = folder; !stdfs::exists(p); p = p.parent_path()) {
            missing.push_back(p);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            stdfs::create_directory(*it);
            stdfs::permissions(*it, stdfs::perms(0755));
        }
    }

private:
    testing::TempRoot root_;
    platform::codesign::AnchorKey anchor_;
    platform::codesign::SigningIdentity ours_;
};

} // namespace quenlith::clients::test
