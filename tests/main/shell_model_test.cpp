// The shell's toolkit-free pieces: menu model and appearances, pairing URLs, desktop entries,
// and the hand-over message.
#include <gtest/gtest.h>

#include <variant>

#include "main/desktop_entry.hpp"
#include "main/instance_frames.hpp"
#include "main/link_url.hpp"
#include "main/tray_model.hpp"

namespace plumtide::shell {
namespace {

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
    EXPECT_EQ(waiting_appearance.tooltip, "Plumtide Link: aguardando conexão");
    EXPECT_EQ(error_appearance.dot, Dot::Red);
}

TEST(TrayModel, DisconnectChangeNeverDuplicatesOrRemovesTwice) {
    EXPECT_EQ(disconnect_change(false, LinkStatus::Connected), DisconnectChange::Insert);
    EXPECT_EQ(disconnect_change(true, LinkStatus::Connected), DisconnectChange::None);
    EXPECT_EQ(disconnect_change(true, LinkStatus::NotStarted), DisconnectChange::None);
    EXPECT_EQ(disconnect_change(true, LinkStatus::Unpaired), DisconnectChange::Remove);
    EXPECT_EQ(disconnect_change(false, LinkStatus::Unpaired), DisconnectChange::None);
}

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
    const std::string handler = handler_entry_text("/opt/plumtide link/plumtide-link");
    EXPECT_NE(handler.find("\nExec=\"/opt/plumtide link/plumtide-link\" %u\n"), std::string::npos);
    EXPECT_NE(handler.find("\nMimeType=x-scheme-handler/plumtide;\n"), std::string::npos);
    EXPECT_TRUE(handler.starts_with("[Desktop Entry]\nType=Application\n"));
    const std::string autostart = autostart_entry_text("/opt/plumtide-link");
    EXPECT_NE(autostart.find("\nExec=/opt/plumtide-link\n"), std::string::npos);
    EXPECT_EQ(autostart.find("%u"), std::string::npos);
}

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

TEST(HandoverFrames, RoundTripAndPartialInput) {
    const std::vector<std::string> args = {"plumtide://pair?code=A&server=B", "",
                                           std::string(1, '\0')};
    const std::string bytes = encode_handover(args);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_handover(bytes.substr(0, cut)))) << cut;
    }
    auto decoded = decode_handover(bytes);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(decoded));
    EXPECT_EQ(std::get<std::vector<std::string>>(decoded), args);
    EXPECT_EQ(std::get<std::vector<std::string>>(decode_handover(encode_handover({}))),
              std::vector<std::string>{});
}

TEST(HandoverFrames, RefusesMalformedMessages) {
    const std::string huge_count("\x00\x00\x10\x00", 4);                   // 4096 arguments
    const std::string huge_length("\x00\x00\x00\x01\x7f\xff\xff\xff", 8);  // 2 GiB argument
    const std::string trailing = encode_handover({"a"}) + "x";
    for (const auto& bytes : {huge_count, huge_length, trailing}) {
        EXPECT_TRUE(std::holds_alternative<Malformed>(decode_handover(bytes)));
    }
}

}  // namespace
}  // namespace plumtide::shell
