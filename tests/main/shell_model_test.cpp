// The shell's toolkit-free pieces: menu model and appearances, pairing URLs, desktop entries
// and the files they are written to, the hand-over message and the window helper's messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <variant>

#include "main/desktop_entry.hpp"
#include "main/instance_frames.hpp"
#include "main/link_url.hpp"
#include "main/package_mode.hpp"
#include "main/tray_model.hpp"
#include "main/window_frames.hpp"
#include "support/helpers.hpp"

namespace plumtide::shell {
namespace {

// Table-driven: appearance_of maps each status to tooltip, status text, dot colour and whether
// Disconnect is shown. Of the three statuses, only Unpaired hides Disconnect.
TEST(TrayModel, AppearanceOfEachStatus) {
    struct Case {
        LinkStatus status;
        std::string_view tooltip, text;
        Dot dot;
        bool disconnect;
    };
    const Case cases[] = {
        {LinkStatus::Unpaired, "Plumtide Link: não pareado", "● Não pareado", Dot::Yellow, false},
        {LinkStatus::NotStarted, "Plumtide Link: pareado, serviço não iniciado",
         "● Pareado · serviço não iniciado", Dot::Yellow, true},
        {LinkStatus::Connected, "Plumtide Link: conectado", "● Conectado", Dot::Green, true},
    };
    for (const auto& c : cases) {
        const Appearance look = appearance_of(c.status);
        EXPECT_EQ(look.tooltip, c.tooltip);
        EXPECT_EQ(look.status_text, c.text);
        EXPECT_EQ(look.dot, c.dot);
        EXPECT_EQ(look.disconnect_shown, c.disconnect);
    }
    // The waiting and error appearances are fixed values, not derived from any LinkStatus.
    EXPECT_EQ(waiting_appearance.tooltip, "Plumtide Link: aguardando conexão");
    EXPECT_EQ(error_appearance.dot, Dot::Red);
}

// disconnect_change takes whether Disconnect is in the menu now and the new status. It answers
// Insert only when the entry is absent and the status shows it, and Remove only when it is present
// and the status hides it. A repeated status therefore leaves the menu unchanged.
TEST(TrayModel, DisconnectChangeNeverDuplicatesOrRemovesTwice) {
    EXPECT_EQ(disconnect_change(false, LinkStatus::Connected), DisconnectChange::Insert);
    EXPECT_EQ(disconnect_change(true, LinkStatus::Connected), DisconnectChange::None);
    EXPECT_EQ(disconnect_change(true, LinkStatus::NotStarted), DisconnectChange::None);
    EXPECT_EQ(disconnect_change(true, LinkStatus::Unpaired), DisconnectChange::Remove);
    EXPECT_EQ(disconnect_change(false, LinkStatus::Unpaired), DisconnectChange::None);
}

TEST(TrayModel, UpdateEntriesFollowWhoUpdates) {
    // The find_if result is dereferenced without a check, so every id looked up here must be in
    // the menu.
    const auto find = [](const auto& menu, std::string_view id) {
        return *std::find_if(menu.begin(), menu.end(), [id](const auto& e) { return e.id == id; });
    };
    const auto own = initial_menu(Updates::ByTheLink);
    EXPECT_TRUE(find(own, id_check_updates).enabled);
    EXPECT_EQ(find(own, id_install_update).text, "Atualizar");
    // Installed by a package: nothing in the menu can start a check or an install.
    const auto packaged = initial_menu(Updates::ByThePackageManager);
    EXPECT_FALSE(find(packaged, id_check_updates).enabled);
    EXPECT_FALSE(find(packaged, id_install_update).enabled);
    EXPECT_EQ(find(packaged, id_install_update).text, package_updates_text);
    // The other entries are the same in both.
    for (std::size_t i = 0; i < own.size(); ++i) {
        if (own[i].id != id_check_updates && own[i].id != id_install_update) {
            EXPECT_EQ(packaged[i].id, own[i].id);
            EXPECT_EQ(packaged[i].text, own[i].text);
            EXPECT_EQ(packaged[i].enabled, own[i].enabled);
        }
    }
}

// The marker is looked for at <program's folder>/../share/plumtide-link/packaged, so
// <root>/usr/bin/plumtide-link gives <root>/usr/share/plumtide-link/packaged. Only a regular file
// counts, reached through a link if need be. A folder or a dangling link does not.
TEST(PackageMode, TheMarkerBesideTheProgramDecides) {
    namespace fs = std::filesystem;
    struct Case {
        std::string_view name;
        std::function<void(const fs::path& root)> arrange;
        bool packaged;
    };
    const auto marker = [](const fs::path& root) {
        return root / "usr/share/plumtide-link/packaged";
    };
    const Case cases[] = {
        {"marker file", [&](const fs::path& root) { std::ofstream(marker(root)) << "x"; }, true},
        {"no marker", [](const fs::path&) {}, false},
        {"marker is a folder", [&](const fs::path& root) { fs::create_directory(marker(root)); },
         false},
        {"marker links to a file",
         [&](const fs::path& root) {
             std::ofstream(root / "elsewhere") << "x";
             fs::create_symlink(root / "elsewhere", marker(root));
         },
         true},
        {"marker links nowhere",
         [&](const fs::path& root) { fs::create_symlink(root / "missing", marker(root)); }, false},
        // Beside the program rather than under <prefix>/share: a build folder, not an install.
        {"marker in the program's folder",
         [](const fs::path& root) {
             fs::create_directories(root / "usr/bin/share/plumtide-link");
             std::ofstream(root / "usr/bin/share/plumtide-link/packaged") << "x";
         },
         false},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so one case's marker cannot leak into the next.
        test::TempDir dir;
        fs::create_directories(dir.path() / "usr/bin");
        fs::create_directories(dir.path() / "usr/share/plumtide-link");
        c.arrange(dir.path());
        const fs::path program = dir.path() / "usr/bin/plumtide-link";
        EXPECT_EQ(installed_from_package(program), c.packaged) << c.name;
        // The marker path is the same in every case, whether or not the marker exists.
        EXPECT_EQ(package_marker_file(program), marker(dir.path())) << c.name;
    }
    // A relative name says nothing about where the program is installed.
    EXPECT_FALSE(installed_from_package("usr/bin/plumtide-link"));
}

// pair_request accepts the scheme in any case, a path of exactly "pair" with or without an empty
// authority, and needs both code and server. Values are percent-decoded, with + read as a space.
// The fragment is dropped and empty values still count. Another host or path, a missing key, or
// another scheme yields nothing.
TEST(LinkUrl, PairRequests) {
    struct Case {
        std::string_view url;
        std::optional<PairRequest> expected;
    };
    const Case cases[] = {
        {"plumtide://pair?code=ABCD-EFGH&server=https%3A%2F%2Fplumtide.app",
         PairRequest{"ABCD-EFGH", "https://plumtide.app"}},
        // no host, path `pair`, with or without leading slashes
        {"plumtide:pair?code=abcd+efgh&server=https://x", PairRequest{"abcd efgh", "https://x"}},
        {"plumtide:///pair?code=C&server=S", PairRequest{"C", "S"}},
        {"plumtide:/pair?server=S&code=C", PairRequest{"C", "S"}},
        // a repeated name keeps its later value; other names are ignored
        {"plumtide://pair?code=FIRST&code=SECOND&server=S&x=1", PairRequest{"SECOND", "S"}},
        {"PLUMTIDE://pair?code=%C3%B3&server=S", PairRequest{"ó", "S"}},
        {"plumtide://pair/?code=C&server=S", PairRequest{"C", "S"}},
        {"plumtide://pair?code=&server=", PairRequest{"", ""}},
        {"plumtide://pair?code=C&server=S#frag", PairRequest{"C", "S"}},
        // ignored
        {"plumtide://other?code=C&server=S", std::nullopt},
        {"plumtide://pair?code=C", std::nullopt},
        {"plumtide://pair?server=S", std::nullopt},
        {"plumtide://pair", std::nullopt},
        {"plumtide:pairing?code=C&server=S", std::nullopt},
        {"plumtide://x/pair?code=C&server=S", std::nullopt},
        {"https://pair?code=C&server=S", std::nullopt},
        {"plumtide", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pair_request(c.url), c.expected) << c.url;
    }
}

TEST(LinkUrl, PicksSchemeUrlsFromArguments) {
    const std::vector<std::string> args = {"--x", "plumtide://pair?a", "/tmp/f", "Plumtide:pair",
                                           "plumtidex://y"};
    EXPECT_EQ(link_urls(args), (std::vector<std::string>{"plumtide://pair?a", "Plumtide:pair"}));
}

TEST(DesktopEntry, ExecArgumentQuoting) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"/usr/bin/plumtide-link", "/usr/bin/plumtide-link"},
        {"/home/a b/link", R"("/home/a b/link")"},
        {"/opt/it's", R"("/opt/it's")"},
        {"/opt/(x86)/link", R"("/opt/(x86)/link")"},
        // reserved characters escaped, then the backslashes doubled as a string value
        {R"(/x/"$`\)", R"("/x/\\"\\$\\`\\\\")"},
        {"/x/100%", "/x/100%%"},
        {"/x/a\nb", R"("/x/a\nb")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
    }
}

TEST(DesktopEntry, HandlerAndAutostartEntries) {
    // The handler entry ends its Exec line with %u so the desktop passes the URL. The autostart
    // entry runs the bare path, unquoted when no quoting is needed.
    const std::string handler = handler_entry_text("/opt/plumtide link/plumtide-link");
    EXPECT_NE(handler.find("\nExec=\"/opt/plumtide link/plumtide-link\" %u\n"), std::string::npos);
    EXPECT_NE(handler.find("\nMimeType=x-scheme-handler/plumtide;\n"), std::string::npos);
    EXPECT_TRUE(handler.starts_with("[Desktop Entry]\nType=Application\n"));
    const std::string autostart = autostart_entry_text("/opt/plumtide-link");
    EXPECT_NE(autostart.find("\nExec=/opt/plumtide-link\n"), std::string::npos);
    EXPECT_EQ(autostart.find("%u"), std::string::npos);
}

// with_default_handler sets the plumtide line inside [Default Applications] only. It replaces an
// existing value there, or appends at the end of that group before the next one, or adds the group
// after a blank line. Lines in [Added Associations] stay untouched.
TEST(DesktopEntry, DefaultHandlerInMimeapps) {
    struct Case {
        std::string_view before, after;
    };
    const Case cases[] = {
        {"", "[Default Applications]\nx-scheme-handler/plumtide=plumtide-link.desktop\n"},
        {"[Default Applications]\ntext/html=firefox.desktop\n",
         "[Default Applications]\ntext/html=firefox.desktop\n"
         "x-scheme-handler/plumtide=plumtide-link.desktop\n"},
        {"[Default Applications]\nx-scheme-handler/plumtide=old.desktop\ntext/html=f.desktop\n"
         "[Added Associations]\nx-scheme-handler/plumtide=old.desktop\n",
         "[Default Applications]\nx-scheme-handler/plumtide=plumtide-link.desktop\n"
         "text/html=f.desktop\n[Added Associations]\nx-scheme-handler/plumtide=old.desktop\n"},
        {"[Added Associations]\na=b.desktop\n",
         "[Added Associations]\na=b.desktop\n\n[Default Applications]\n"
         "x-scheme-handler/plumtide=plumtide-link.desktop\n"},
        {"[Default Applications]\n[Other]\nk=v\n",
         "[Default Applications]\nx-scheme-handler/plumtide=plumtide-link.desktop\n[Other]\nk=v\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_default_handler(c.before), c.after) << c.before;
        // Running again at the next start changes nothing.
        EXPECT_EQ(with_default_handler(c.after), c.after);
    }
}

namespace fs = std::filesystem;
using test::TempDir;

// Binary mode, so file bytes are compared exactly, with no newline translation.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// lstat, so a symbolic link is described itself and not its target, which lets the tests see
// whether a link was replaced.
struct stat lstat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Only the named entries are in the folder: no temporary file was left behind.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted so the comparison does not depend on directory order.
    std::ranges::sort(names);
    return names;
}

class DesktopFilesTest : public ::testing::Test {
  protected:
    // Only the config folder is created, so registration must create the applications folder
    // itself.
    DesktopFilesTest() {
        places.applications = root.path() / "data/applications";
        places.icons = root.path() / "data/icons";
        places.config = root.path() / "config";
        fs::create_directories(places.config);
    }
    fs::path mimeapps() const { return places.config / "mimeapps.list"; }

    TempDir root;
    DesktopPlaces places;
    const fs::path executable = "/opt/plumtide/plumtide-link";
    const std::string handler_line = "x-scheme-handler/plumtide=plumtide-link.desktop";
};

TEST_F(DesktopFilesTest, UnchangedFilesAreNotRewritten) {
    // register_url_scheme returns false here when every write went through. The unreadable-list
    // test expects true.
    ASSERT_FALSE(register_url_scheme(places, executable));
    const fs::path entry = places.applications / desktop_file_name;
    ASSERT_NE(read_text(mimeapps()).find(handler_line), std::string::npos);
    // Dated back, so a rewrite shows in the time even within the same clock tick.
    const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}};
    for (const fs::path& file : {mimeapps(), entry}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
    }
    const struct stat list_before = lstat_of(mimeapps());
    const struct stat entry_before = lstat_of(entry);

    ASSERT_FALSE(register_url_scheme(places, executable));
    const std::pair<fs::path, struct stat> files[] = {{mimeapps(), list_before},
                                                      {entry, entry_before}};
    for (const auto& [file, before] : files) {
        const struct stat after = lstat_of(file);
        // An unchanged inode and mtime show the file was neither replaced nor written over.
        EXPECT_EQ(after.st_ino, before.st_ino) << file;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << file;
    }
}

TEST_F(DesktopFilesTest, ChangedMimeappsIsReplacedWholeKeepingItsMode) {
    write_text(mimeapps(), "[Default Applications]\nx-scheme-handler/plumtide=old.desktop\n");
    ::chmod(mimeapps().c_str(), 0600);
    const struct stat before = lstat_of(mimeapps());

    // The handler value old.desktop is replaced and the 0600 mode carried to the new file. The
    // folder holding only mimeapps.list afterwards shows no temporary file was left behind.
    ASSERT_FALSE(register_url_scheme(places, executable));
    EXPECT_EQ(read_text(mimeapps()), "[Default Applications]\n" + handler_line + "\n");
    const struct stat after = lstat_of(mimeapps());
    // A new file renamed into place, not the old one cut and written over.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(folder_entries(places.config), std::vector<std::string>{"mimeapps.list"});
}

TEST_F(DesktopFilesTest, SymlinkedMimeappsStaysALinkAndItsTargetIsUpdated) {
    // Kept in a dotfiles folder, linked twice over.
    fs::create_directories(root.path() / "dotfiles");
    const fs::path real = root.path() / "dotfiles/mimeapps.list";
    write_text(real, "[Default Applications]\ntext/html=firefox.desktop\n");
    fs::create_symlink("../dotfiles/mimeapps.list", root.path() / "dotfiles/link");
    // Two links deep, the inner one relative. Registration must follow the whole chain, write the
    // final file, and leave both links pointing where they did.
    fs::create_symlink(root.path() / "dotfiles/link", mimeapps());

    ASSERT_FALSE(register_url_scheme(places, executable));
    EXPECT_EQ(fs::read_symlink(mimeapps()), root.path() / "dotfiles/link");
    EXPECT_EQ(fs::read_symlink(root.path() / "dotfiles/link"), "../dotfiles/mimeapps.list");
    EXPECT_EQ(read_text(real),
              "[Default Applications]\ntext/html=firefox.desktop\n" + handler_line + "\n");
    EXPECT_EQ(folder_entries(root.path() / "dotfiles"),
              (std::vector<std::string>{"link", "mimeapps.list"}));
}

TEST_F(DesktopFilesTest, MimeappsThatCannotBeReadIsLeftAlone) {
    // Root reads any regular file whatever its mode, so the cases are things that are not one.
    struct Case {
        const char* what;
        void (*make)(const fs::path& list);
    };
    const Case cases[] = {
        {"a folder",
         [](const fs::path& list) {
             fs::create_directory(list);
             write_text(list / "kept", "x");
         }},
        // Opened the ordinary way, reading it would wait for a writer for ever.
        {"a FIFO", [](const fs::path& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }},
        {"a link to itself",
         [](const fs::path& list) { fs::create_symlink("mimeapps.list", list); }},
        {"a link to a folder",
         [](const fs::path& list) {
             fs::create_directory(list.parent_path() / "folder");
             fs::create_symlink("folder", list);
         }},
        {"a file its owner may not read",
         [](const fs::path& list) {
             write_text(list, "[Default Applications]\n");
             ::chmod(list.c_str(), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string_view(c.what) == "a file its owner may not read" && ::geteuid() == 0) {
            continue;
        }
        // The config folder is rebuilt for each case, so the folder or FIFO from the previous case
        // is gone.
        fs::remove_all(places.config);
        fs::create_directories(places.config);
        c.make(mimeapps());
        const std::vector<std::string> entries = folder_entries(places.config);
        const struct stat before = lstat_of(mimeapps());

        // True here signals the list was left alone. Its inode, mode and the folder's contents
        // must all stay as they were, and a folder keeps its contents.
        EXPECT_TRUE(register_url_scheme(places, executable));
        const struct stat after = lstat_of(mimeapps());
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(folder_entries(places.config), entries);
        if (S_ISDIR(after.st_mode)) {
            EXPECT_EQ(read_text(mimeapps() / "kept"), "x");
        }
    }
}

// An entry is removed only when its text is exactly what handler_entry_text writes for some single
// program path. An extra line, a cut-short file, a second Exec line or the autostart text keeps
// it. False is returned in every case shown, removal or not.
TEST_F(DesktopFilesTest, AnInstalledLinkRemovesOnlyTheHandlerEntryAnEarlierRunWrote) {
    fs::create_directories(places.applications);
    const fs::path entry = places.applications / desktop_file_name;
    const std::string own = handler_entry_text("/home/ana/Plumtide Link.AppImage");
    struct Case {
        std::string_view name;
        std::string text;
        bool removed;
    };
    const Case cases[] = {
        {"written for an AppImage", own, true},
        {"written for another path", handler_entry_text(executable), true},
        {"edited by the user", own + "NoDisplay=true\n", false},
        {"cut short", own.substr(0, own.size() - 1), false},
        {"the autostart entry", autostart_entry_text(executable), false},
        {"two Exec lines", own + "Exec=/bin/true\n", false},
    };
    for (const auto& c : cases) {
        write_text(entry, c.text);
        ASSERT_TRUE(fs::exists(entry));
        EXPECT_FALSE(remove_own_handler_entry(places)) << c.name;
        EXPECT_EQ(fs::exists(entry), !c.removed) << c.name;
        if (!c.removed) {
            EXPECT_EQ(read_text(entry), c.text) << c.name;
        }
    }
    // A link is the user's arrangement, whatever it points at.
    const fs::path elsewhere = root.path() / "elsewhere.desktop";
    write_text(elsewhere, own);
    fs::remove(entry);
    // A link in the entry's place is kept and its target left untouched, even when the target's
    // text matches exactly.
    fs::create_symlink(elsewhere, entry);
    EXPECT_FALSE(remove_own_handler_entry(places));
    EXPECT_TRUE(fs::is_symlink(entry));
    EXPECT_EQ(read_text(elsewhere), own);
    // Nothing there is nothing to do.
    fs::remove(entry);
    EXPECT_FALSE(remove_own_handler_entry(places));
}

TEST_F(DesktopFilesTest, IconGoesIntoTheHicolorThemeBySize) {
    const std::string small = "small picture", large = "large picture";
    const IconImage images[] = {{16, small}, {256, large}};
    // Each image's bytes go as given to hicolor/<n>x<n>/apps/plumtide-link.png. They are not
    // decoded, so any text stands in as picture data.
    ASSERT_FALSE(install_icon(places, images));
    EXPECT_EQ(icon_file(places, 16),
              root.path() / "data/icons/hicolor/16x16/apps/plumtide-link.png");
    EXPECT_EQ(read_text(icon_file(places, 16)), small);
    EXPECT_EQ(read_text(icon_file(places, 256)), large);
    // Both entries name the icon by the name its files carry.
    for (const std::string& entry :
         {handler_entry_text(executable), autostart_entry_text(executable)}) {
        // The Icon= value must equal the icon file's stem, so the theme lookup finds the files by
        // name.
        EXPECT_NE(entry.find("\nIcon=" + icon_file(places, 16).stem().string() + "\n"),
                  std::string::npos)
            << entry;
    }
}

TEST(HandoverFrames, RoundTripAndPartialInput) {
    // The arguments include an empty string and a lone NUL byte, so the framing must rest on
    // lengths, not terminators.
    const std::vector<std::string> args = {"plumtide://pair?code=A&server=B", "",
                                           std::string(1, '\0')};
    const std::string bytes = encode_handover(args);
    // Every strict prefix, the empty one included, must read as NeedMore, never as a shorter
    // message or Malformed.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_handover(bytes.substr(0, cut)))) << cut;
    }
    auto decoded = decode_handover(bytes);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(decoded));
    EXPECT_EQ(std::get<std::vector<std::string>>(decoded), args);
    EXPECT_EQ(std::get<std::vector<std::string>>(decode_handover(encode_handover({}))),
              std::vector<std::string>{});
}

// A count or length past the decoder's bound is Malformed at once instead of NeedMore, so a reader
// never waits for or sets aside room for such data. A byte after a complete message is also
// refused.
TEST(HandoverFrames, RefusesMalformedMessages) {
    const std::string huge_count("\x00\x00\x10\x00", 4);                   // 4096 arguments
    const std::string huge_length("\x00\x00\x00\x01\x7f\xff\xff\xff", 8);  // 2 GiB argument
    const std::string trailing = encode_handover({"a"}) + "x";
    for (const auto& bytes : {huge_count, huge_length, trailing}) {
        EXPECT_TRUE(std::holds_alternative<Malformed>(decode_handover(bytes)));
    }
}

// The window helper's stream: messages arrive cut anywhere and several to a read; each is taken
// whole, in order, and what follows it is left for the next.
TEST(WindowFrames, StreamOfMessagesCutAnywhere) {
    // Values carry quotes, a newline, non-ASCII text and a NUL byte, which must all pass
    // unchanged.
    const std::vector<WindowMessage> messages = {
        {"event", "pair-error", encode_window_value(std::string("Código \"x\"\n"))},
        {"show"},
        {"command", "7", "pair", "code", std::string("AB\0CD", 5)},
    };
    std::string stream;
    for (const auto& message : messages) {
        stream += encode_window_message(message);
    }
    // The cut runs up to the full size inclusive, so both the whole stream in one piece and an
    // empty first piece are tried.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        std::string pending;
        std::vector<WindowMessage> got;
        for (const auto& piece : {stream.substr(0, cut), stream.substr(cut)}) {
            pending += piece;
            while (true) {
                auto decoded = decode_window_message(pending);
                if (std::holds_alternative<WindowNeedMore>(decoded)) {
                    break;
                }
                ASSERT_TRUE(std::holds_alternative<WindowDecoded>(decoded)) << cut;
                auto& message = std::get<WindowDecoded>(decoded);
                got.push_back(message.fields);
                // consumed is the size of the message just taken, so erasing exactly that leaves
                // the following bytes for the next decode.
                pending.erase(0, message.consumed);
            }
        }
        EXPECT_EQ(got, messages) << cut;
        EXPECT_TRUE(pending.empty()) << cut;
    }
}

TEST(WindowFrames, RefusesBrokenMessagesAndValues) {
    // Prefixes the body with its size as four big-endian bytes, so a 3-byte body gets 00 00 00 03
    // first.
    const auto framed = [](const std::string& body) {
        const auto size = static_cast<std::uint32_t>(body.size());
        std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                        static_cast<char>(size >> 8), static_cast<char>(size)};
        return out + body;
    };
    const std::string too_long("\x00\x10\x00\x01", 4);  // past the bound, before any body
    // The body is a handover-encoded empty list, which a window message refuses because it needs
    // at least one field.
    const std::string no_fields = framed(encode_handover({}));
    // The body declares more fields than it holds.
    const std::string count_past_body = framed(std::string("\x00\x00\x00\x02\x00\x00\x00\x00", 8));
    // The body is three bytes long, too short to be read as a field list.
    const std::string too_short = framed("abc");
    for (const auto& bytes : {too_long, no_fields, count_past_body, too_short}) {
        EXPECT_TRUE(std::holds_alternative<WindowMalformed>(decode_window_message(bytes)));
    }

    // [field, value it reads as, or nothing when it is no value]
    const std::vector<std::pair<std::string, std::optional<WindowValue>>> values = {
        {"sOficina", std::string("Oficina")},
        {"s", std::string()},
        {"n42.6", 42.6},
        {"n-1", -1.0},
        {"b1", true},
        {"b0", false},
        {"z", WindowNull{}},
        {"", std::nullopt},
        {"n", std::nullopt},
        {"n4x", std::nullopt},
        {"nnan", std::nullopt},
        {"ninf", std::nullopt},
        {"b2", std::nullopt},
        {"zz", std::nullopt},
        {"q1", std::nullopt},
    };
    for (const auto& [field, expected] : values) {
        // The first character tags the type, and the rest is the value. s takes any text, n a
        // finite number, b only 0 or 1, and z nothing after it. An empty field or an unknown tag
        // is refused.
        auto decoded = decode_window_value(field);
        if (!expected) {
            EXPECT_TRUE(std::holds_alternative<WindowMalformed>(decoded)) << field;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<WindowValue>(decoded)) << field;
        const auto& value = std::get<WindowValue>(decoded);
        // The alternative is compared first, so a wrong type cannot hide behind equal encodings.
        EXPECT_EQ(value.index(), expected->index()) << field;
        EXPECT_EQ(encode_window_value(value), encode_window_value(*expected)) << field;
        EXPECT_EQ(decode_window_value(encode_window_value(value)).index(), 1U) << field;
    }
}

}  // namespace
}  // namespace plumtide::shell
