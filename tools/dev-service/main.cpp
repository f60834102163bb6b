// SPDX-License-Identifier: Apache-2.0
// morvik-devservice: a stand-in signing service for development, demos and tests.

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "self_signed.hpp"
#include "server.hpp"

namespace {

// Turns the command line into server options, prepares the TLS files when they are needed, and
// then hands over to RunServer for the rest of the process's life. parseArgs fills the options and
// the certificate folder; main then checks the combinations that a single argument cannot show.
// Exit status 2 means a wrong command line and 1 a failed start, so scripts can tell them apart.
constexpr std::string_view kUsage = R"(usage: morvik-devservice [options]
  --listen ADDRESS     address to listen on (default 127.0.0.1)
  --port N             port, 0 for any free one (default 0); printed as "port N" on start
  --public-host HOST   host[:port] used in login links (default: the listening address and port)
  --tls                serve wss/https instead of ws/http
  --cert-dir DIR       with --tls: make a self-signed certificate in DIR (cert.pem, key.pem)
  --cert FILE --key FILE  with --tls: use this certificate and key instead
  --media DIR          serve the files of DIR under /media/ (e.g. /media/agent/install-Morvik-console.exe)
)";

bool parseArgs(int argc, char** argv, morvik::devservice::ServerOptions& options, std::string& certDir) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the argument after the current one and moves i past it, so the loop does not read
        // the value as an option. An option that comes last without its value yields false, and
        // main then prints the usage.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string number;
        if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--listen") {
            if (!value(options.listenAddress)) return false;
        } else if (arg == "--public-host") {
            if (!value(options.publicHost)) return false;
        } else if (arg == "--media") {
            if (!value(options.mediaDir)) return false;
        } else if (arg == "--cert-dir") {
            if (!value(certDir)) return false;
        } else if (arg == "--cert") {
            if (!value(options.certFile)) return false;
        } else if (arg == "--key") {
            if (!value(options.keyFile)) return false;
        } else if (arg == "--port") {
            if (!value(number)) return false;
            // stoul throws both for text such as "abc" and for a number too large for it; either
            // counts as a wrong command line.
            try {
                const unsigned long port = std::stoul(number);
                // Checked before the cast: 65536 would wrap to 0, which asks for any free port.
                if (port > 65535) return false;
                options.port = static_cast<unsigned short>(port);
            } catch (const std::exception&) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    morvik::devservice::ServerOptions options;
    std::string certDir;
    if (!parseArgs(argc, argv, options, certDir)) {
        std::cerr << kUsage;
        return 2;
    }
    // A given certificate file wins: --cert-dir is then ignored and nothing is generated.
    if (options.tls && options.certFile.empty()) {
        if (certDir.empty()) {
            std::cerr << "morvik-devservice: --tls needs --cert-dir DIR or --cert FILE --key FILE\n";
            return 2;
        }
        auto files = morvik::devservice::GenerateSelfSigned(certDir, options.listenAddress);
        if (!files) {
            std::cerr << "morvik-devservice: " << files.error().message() << "\n";
            return 1;
        }
        options.certFile = files->certificate.string();
        options.keyFile = files->privateKey.string();
    }
    // Checked after generation, which fills in both paths, so this catches just --cert given
    // without --key.
    if (options.tls && options.keyFile.empty()) {
        std::cerr << "morvik-devservice: --cert needs --key\n";
        return 2;
    }
    return morvik::devservice::RunServer(options);
}
