// The web link's certificate: made once and kept private, read back while it is valid, made anew
// near its end or when its files are damaged; the page's files and nothing else.
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "KivHostCore/Linux/AndroidBridge.hpp"
#include "KivHostCore/Linux/WebIdentity.hpp"
#include "KivHostCore/Testing/TestProcess.hpp"
#include "WebPage/WebPage.hpp"

namespace kiv {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(WebIdentity, IsMadeOncePrivateReadBackAndRenewedNearItsEndOrWhenDamaged) {
    test::TempDir dir("kiv-web-identity");
    WebIdentityRequest request{dir.path() / "kivdisplay", "desk-01", {"192.168.1.20", "not an address"}};
    const auto first = loadOrCreateWebIdentity(request);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->created);
    EXPECT_EQ(modeOf(request.folder / "web-key.pem"), 0600u);
    EXPECT_EQ(first->fingerprint.size(), 32u * 3 - 1) << first->fingerprint; // "AB:CD:…", 32 bytes
    EXPECT_EQ(first->spkiSha256.size(), 44u);
    EXPECT_NE(first->certificatePem.find("BEGIN CERTIFICATE"), std::string::npos);

    // Read back, the same, and a key file someone loosened is made private again.
    ::chmod((request.folder / "web-key.pem").c_str(), 0644);
    const auto again = loadOrCreateWebIdentity(request);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->fingerprint, first->fingerprint);
    EXPECT_EQ(modeOf(request.folder / "web-key.pem"), 0600u);

    // Within 30 days of its end: a new one.
    auto later = request;
    later.now = first->notAfter - std::chrono::days(20);
    const auto renewed = loadOrCreateWebIdentity(later);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_TRUE(renewed->created);
    EXPECT_NE(renewed->fingerprint, first->fingerprint);
    EXPECT_GT(renewed->notAfter, first->notAfter);

    // A key that does not belong to the certificate, or a damaged file: a new pair, never a failure.
    std::ofstream(request.folder / "web-key.pem") << "-----BEGIN PRIVATE KEY-----\ngarbage\n";
    const auto repaired = loadOrCreateWebIdentity(later);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_TRUE(repaired->created);
}

TEST(WebIdentity, QrCodeCarriesTheAddressWithFinderPatternsInThreeCorners) {
    const auto code = makeQrCode("https://192.168.1.20:52012/");
    ASSERT_TRUE(code);
    ASSERT_GE(code->size, 21);
    // A finder pattern: a dark ring of 7 with a light ring inside it and a dark 3×3 centre.
    const auto finder = [&](int x0, int y0) {
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 7; ++x) {
                const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
                const bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
                if (code->at(x0 + x, y0 + y) != (ring || centre)) return false;
            }
        return true;
    };
    EXPECT_TRUE(finder(0, 0));
    EXPECT_TRUE(finder(code->size - 7, 0));
    EXPECT_TRUE(finder(0, code->size - 7));
    const auto text = qrTerminalText(*code);
    const auto lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(lines, (code->size + 4 + 1) / 2) << "two module rows per line, with a quiet zone of two";
}

TEST(WebPage, ServesItsOwnFilesOnlyWithTheirTypes) {
    const auto page = WebPage::find("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->path, "/index.html");
    EXPECT_TRUE(page->contentType.starts_with("text/html"));
    EXPECT_TRUE(WebPage::find("/main.js")->contentType.starts_with("text/javascript"));
    for (const auto* outside : {"/../index.html", "/index.html/", "//main.js", "/MAIN.JS", "/web-key.pem", ""})
        EXPECT_FALSE(WebPage::find(outside)) << outside;
    // Every module the page imports is one of its files.
    for (const auto& file : WebPage::all()) {
        const std::string body(file.body);
        for (auto at = body.find("from \"./"); at != std::string::npos; at = body.find("from \"./", at + 1)) {
            const auto end = body.find('"', at + 8);
            EXPECT_TRUE(WebPage::find("/" + body.substr(at + 8, end - at - 8))) << file.path << " imports it";
        }
    }
}

} // namespace
} // namespace kiv

namespace kiv {
namespace {

// A stand-in for adb (no Android device here): it lists one device and records what it is asked.
TEST(AndroidBridge, ForwardsTheWebPortOverTheCableAndOpensThePageInTheDevicesBrowser) {
    test::TempDir dir("kiv-adb");
    const auto script = dir.path() / "adb";
    const auto calls = dir.path() / "calls";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << calls.string()
                          << "\nif [ \"$1\" = devices ]; then\n"
                             "  echo 'List of devices attached'\n"
                             "  echo 'R52W123 device usb:1-1 product:tangorpro model:Pixel_Tablet device:tangorpro'\n"
                             "  echo 'EMU5554 offline'\n"
                             "  echo 'X9 unauthorized usb:1-2'\n"
                             "fi\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    AndroidBridge adb(script.string());
    ASSERT_TRUE(adb.available());
    EXPECT_EQ(adb.devices(), (std::vector<AndroidDevice>{{"R52W123", "Pixel Tablet"}})) << "only authorised devices";
    ASSERT_TRUE(adb.showPage("R52W123", 52012));
    std::ifstream in(calls);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "devices -l\n"
                   "-s R52W123 reverse tcp:52012 tcp:52012\n"
                   "-s R52W123 shell am start -a android.intent.action.VIEW -d http://localhost:52012/\n");
    EXPECT_FALSE(adb.showPage("-x; rm -rf /", 52012)) << "a serial is never taken for a flag or a command";
}

} // namespace
} // namespace kiv
