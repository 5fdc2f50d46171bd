// Installing: the installed tree under any prefix, staged under a DESTDIR or
// not, the desktop entry and the manual pages checked by their own tools, the
// programs run, the launcher opening an image as a file manager would (a full
// path, from another working directory), and an uninstall that leaves nothing
// behind.
#include "viewer_driver.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Runs a shell command; its output, and whether it exited 0.
bool run(const std::string &command, std::string *output = nullptr) {
    std::string text;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return status == 0;
}

std::string shell_quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A folder of an image for each format whose decoders the installed
// decoding program loads late, in folder order: HEIC, AVIF, JPEG XL.
struct Late_Formats {
    Temp_Folder pictures;
    std::string folder = pictures / "My Photos \xC3\xA9t\xC3\xA9";
    const Rgb colours[3] = {{200, 60, 40}, {40, 200, 60}, {40, 60, 200}};
    bool made = false;
    Late_Formats() {
        fs::create_directory(folder);
        std::string output;
        write_solid_image(folder + "/source.png", 300, 200, 3, colours[1]);
        write_solid_image(pictures / "jxl-source.png", 300, 200, 3, colours[2]);
        made = run("convert -size 300x200 xc:'rgb(200,60,40)' " + shell_quoted(folder + "/-a b.heic"), &output) &&
               run("avifenc " + shell_quoted(folder + "/source.png") + " " + shell_quoted(folder + "/b.avif"),
                   &output) &&
               run("cjxl -q 100 " + shell_quoted(pictures / "jxl-source.png") + " " + shell_quoted(folder + "/c.jxl"),
                   &output);
        fs::remove(folder + "/source.png");
        if (!made) ADD_FAILURE() << output;
    }
};

// As a file manager starts it: from elsewhere, with the full path of a file
// whose folder and name have spaces, a non-ASCII letter and a dash; each
// format decoded by the module the installed decoding program loads late.
void opens_through_the_launcher(const std::string &launcher, const Late_Formats &late) {
    x_server();
    Viewer v;
    v.process = spawn({launcher, late.folder + "/-a b.heic"}, "/");
    v.window = find_window(TITLE);
    ASSERT_NE(v.window, 0u) << v.process->stderr_text();
    v.rect = window_rect(v.window);
    focus_window(v.window);
    EXPECT_TRUE(first_frame_shows(v, centre_shows(late.colours[0])));
    ASSERT_TRUE(v.process->wait_for_line("Wanted MSAA: 8"));
    EXPECT_EQ(v.process->stdout_lines().front(), fs::canonical(late.folder).string());
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(late.colours[1]), "the AVIF after it");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows(late.colours[2]), "the JPEG XL after that");
    quit_with_escape(v);
    if (testing::Test::HasFailure()) ADD_FAILURE() << v.process->stdout_text() << v.process->stderr_text();
}

TEST(Install, AnyPrefixAndDestdirWorkTheFirstTimeAndUninstallLeavesNothing) {
    Late_Formats late;
    ASSERT_TRUE(late.made);
    Temp_Folder elsewhere;
    struct Case {
        std::string prefix;
        bool staged;  // under a DESTDIR
    } cases[] = {{"/usr", true}, {"/usr/local", true}, {elsewhere / "opt/orvane", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix + (c.staged ? " staged" : ""));
        Temp_Folder destdir;
        std::string root = c.staged ? destdir.path + c.prefix : c.prefix;
        std::string output;
        ASSERT_TRUE(run((c.staged ? "DESTDIR=" + shell_quoted(destdir.path) + " " : std::string()) +
                            "sh " VIEWER_SOURCE_DIR "/scripts/install-tree.sh install " +
                            shell_quoted(viewer_tree()) + " " + shell_quoted(c.prefix) + " " +
                            (c.staged ? shell_quoted(destdir.path) : std::string()),
                        &output))
            << output;
        struct Installed {
            std::string path;
            bool executable;
        } tree[] = {
            {"bin/orvane", true},
            {"bin/orvane-open", true},
            {VIEWER_INSTALL_LIBDIR "/orvane/orvane-decode", true},
            {VIEWER_INSTALL_LIBDIR "/orvane/orvane-decode-late.so", false},
            {"share/applications/orvane.desktop", false},
            {"share/icons/hicolor/scalable/apps/orvane.svg", false},
            {"share/man/man1/orvane.1", false},
            {"share/man/man1/orvane-open.1", false},
        };
        for (const Installed &file : tree) {
            struct stat info;
            ASSERT_EQ(stat((root + "/" + file.path).c_str(), &info), 0) << file.path;
            EXPECT_EQ((info.st_mode & S_IXUSR) != 0, file.executable) << file.path;
        }
        EXPECT_FALSE(fs::exists(root + "/bin/orvane-decode")) << "a private program in the user's PATH";

        std::string desktop = root + "/share/applications/orvane.desktop";
        EXPECT_TRUE(run("desktop-file-validate " + shell_quoted(desktop), &output)) << output;
        EXPECT_EQ(output, "");
        for (const char *page : {"orvane.1", "orvane-open.1"}) {
            std::string manual = root + "/share/man/man1/" + page;
            EXPECT_TRUE(run("groff -ww -man -z " + shell_quoted(manual), &output)) << output;
            EXPECT_EQ(output, "") << page;
            EXPECT_TRUE(run("MANWIDTH=80 man -l " + shell_quoted(manual), &output)) << output;
            EXPECT_NE(output.find("orvane-open"), std::string::npos) << page;
        }
        EXPECT_TRUE(run(shell_quoted(root + "/bin/orvane") + " --version", &output));
        EXPECT_EQ(output, "Orvane Image Viewer " + std::string(VIEWER_VERSION) + "\n");
        // Run by hand, the decoding program says what it is.
        EXPECT_FALSE(run(shell_quoted(root + "/" VIEWER_INSTALL_LIBDIR "/orvane/orvane-decode") + " </dev/null",
                         &output));
        EXPECT_NE(output.find("decoding program"), std::string::npos) << output;
        EXPECT_TRUE(run(shell_quoted(root + "/" VIEWER_INSTALL_LIBDIR "/orvane/orvane-decode") +
                            " </dev/null 2>/dev/null; test $? = 2",
                        &output));

        opens_through_the_launcher(root + "/bin/orvane-open", late);

        // Uninstalled: every file and every folder the install made goes.
        ASSERT_TRUE(run((c.staged ? "DESTDIR=" + shell_quoted(destdir.path) + " " : std::string()) +
                            "sh " VIEWER_SOURCE_DIR "/scripts/install-tree.sh uninstall " +
                            shell_quoted(viewer_tree()) + " " + shell_quoted(c.prefix) + " " +
                            (c.staged ? shell_quoted(destdir.path) : std::string()),
                        &output))
            << output;
        std::string top = c.staged ? destdir.path : elsewhere.path;
        for (const auto &entry : fs::recursive_directory_iterator(top))
            ADD_FAILURE() << "left behind: " << entry.path();
    }
}

// The Debian package installed on this machine (scripts/package-test.sh says
// where, in ORVANE_INSTALLED): its programs, pages and launcher.
TEST(Package, TheInstalledPackageOpensPicturesThroughItsLauncher) {
    const char *installed = std::getenv("ORVANE_INSTALLED");
    if (!installed) GTEST_SKIP() << "no package installed (scripts/package-test.sh installs one)";
    std::string root = installed, output;
    EXPECT_TRUE(run(root + "/bin/orvane --version", &output)) << output;
    EXPECT_TRUE(run("man -w orvane-open", &output)) << output;
    EXPECT_FALSE(run("command -v orvane-decode", &output)) << "a private program in the PATH: " << output;
    Late_Formats late;
    ASSERT_TRUE(late.made);
    opens_through_the_launcher(root + "/bin/orvane-open", late);
}

TEST(Install, APathGivenToTheViewerItselfSaysHowToOpenAnImageElsewhere) {
    Temp_Folder folder, elsewhere;
    write_solid_image(folder / "a.png", 300, 200, 3, {200, 60, 40});
    x_server();
    auto process = spawn({viewer_binary(), folder / "a.png"}, elsewhere.path);
    ASSERT_TRUE(process->wait_exit());
    EXPECT_EQ(process->exit_status, 1);
    EXPECT_NE(process->stderr_text().find("orvane-open PATH opens an image elsewhere"), std::string::npos)
        << process->stderr_text();
}

}  // namespace
