// Installing: the installed tree under a temporary DESTDIR, the desktop entry
// and the manual page checked by their own tools, the launcher opening an
// image as a file manager would (a full path, from another working
// directory), and an uninstall that leaves nothing behind.
#include "viewer_driver.h"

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

TEST(Install, TheTreeTheLauncherAndAnUninstallThatLeavesNothing) {
    Temp_Folder root;
    std::string output;
    ASSERT_TRUE(run("DESTDIR=" + shell_quoted(root.path) + " cmake --install " + shell_quoted(VIEWER_BUILD_DIR) + " --prefix /usr",
                    &output))
        << output;
    struct Installed {
        std::string path;
        bool executable;
    } tree[] = {
        {"usr/bin/orvane", true},
        {"usr/bin/orvane-decode", true},
        {"usr/" VIEWER_INSTALL_LIBDIR "/orvane/orvane-decode-late.so", false},
        {"usr/bin/orvane-open", true},
        {"usr/share/applications/orvane.desktop", false},
        {"usr/share/icons/hicolor/scalable/apps/orvane.svg", false},
        {"usr/share/man/man1/orvane.1", false},
    };
    for (const Installed &file : tree) {
        struct stat info;
        ASSERT_EQ(stat((root / file.path).c_str(), &info), 0) << file.path;
        EXPECT_EQ((info.st_mode & S_IXUSR) != 0, file.executable) << file.path;
    }

    std::string desktop = root / "usr/share/applications/orvane.desktop", manual = root / "usr/share/man/man1/orvane.1";
    EXPECT_TRUE(run("desktop-file-validate " + shell_quoted(desktop), &output)) << output;
    EXPECT_EQ(output, "");
    EXPECT_TRUE(run("groff -ww -man -z " + shell_quoted(manual), &output)) << output;
    EXPECT_EQ(output, "");
    EXPECT_TRUE(run("MANWIDTH=80 man -l " + shell_quoted(manual), &output)) << output;
    EXPECT_NE(output.find("orvane-open"), std::string::npos);
    EXPECT_TRUE(run(shell_quoted(root / "usr/bin/orvane") + " --version", &output));
    EXPECT_EQ(output, "Orvane Image Viewer " + std::string(VIEWER_VERSION) + "\n");

    // As a file manager starts it: from elsewhere, with the full path of a
    // file whose folder and name have spaces, a non-ASCII letter and a dash.
    Temp_Folder pictures;
    std::string folder = pictures / "My Photos \xC3\xA9t\xC3\xA9";
    fs::create_directory(folder);
    write_solid_image(folder + "/-a b.png", 300, 200, 3, {200, 60, 40});
    write_solid_image(folder + "/c.png", 300, 200, 3, {40, 200, 60});
    // Decoded by the module the installed decoding program loads late.
    ASSERT_TRUE(run("convert -size 300x200 xc:'rgb(40,60,200)' " + shell_quoted(folder + "/d.heic"), &output)) << output;
    x_server();
    Viewer v;
    v.process = spawn({root / "usr/bin/orvane-open", folder + "/-a b.png"}, "/");
    v.window = find_window(TITLE);
    ASSERT_NE(v.window, 0u) << v.process->stderr_text();
    v.rect = window_rect(v.window);
    focus_window(v.window);
    EXPECT_TRUE(first_frame_shows(v, centre_shows({200, 60, 40})));
    ASSERT_TRUE(v.process->wait_for_line("Wanted MSAA: 8"));
    EXPECT_EQ(v.process->stdout_lines().front(), fs::canonical(folder).string());
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows({40, 200, 60}), "the neighbour in its folder");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows({40, 60, 200}), "the HEIF file after it");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 3, centre_shows({200, 60, 40}), "and round again");
    quit_with_escape(v);

    // Uninstalling removes every file the install wrote: the manifest lists
    // them as installed, without the DESTDIR they were staged under.
    std::ifstream manifest(std::string(VIEWER_BUILD_DIR) + "/install_manifest.txt");
    int removed = 0;
    for (std::string line; std::getline(manifest, line);) removed += std::remove((root.path + line).c_str()) == 0;
    EXPECT_EQ(removed, 7);
    for (const auto &entry : fs::recursive_directory_iterator(root.path))
        EXPECT_FALSE(entry.is_regular_file() || entry.is_symlink()) << entry.path();
}

}  // namespace
