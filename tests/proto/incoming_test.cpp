/*
 * Tests decode_incoming, which turns a text message from the server into either a printers list or
 * a demand for printer ids, or into nothing when the message is unusable as a whole. Small
 * builders create the expected Incoming values so each table row compares with one EXPECT_EQ. A
 * table covers accepted printers and demand messages and the many ways a whole message is refused.
 * A second test checks that duplicate member names are found anywhere in a long message.
 */
#include <gtest/gtest.h>

#include "proto/proto.hpp"

namespace plumtide::proto {
namespace {

// Wraps a list as the Printers alternative of Incoming.
Incoming printers(std::vector<Printer> list) {
    return Incoming{Incoming::Printers{std::move(list)}};
}

Incoming demand(std::vector<std::string> ids) {
    return Incoming{Incoming::Demand{std::move(ids)}};
}

// The defaults, an empty serial and no access code or model, are what the decoder is expected to
// give when those members are absent.
Printer printer(std::string id, std::string serial = "",
                std::optional<std::string> access_code = std::nullopt,
                std::optional<std::string> model = std::nullopt) {
    return Printer{std::move(id), std::move(serial), std::move(access_code), std::move(model)};
}

// An expected nullopt means the whole message is refused.
struct DecodeCase {
    const char* name;
    std::string text;
    std::optional<Incoming> expected;
};

TEST(DecodeIncoming, Table) {
    // The cases expect one top-level object whose single type string is exactly "printers" or
    // "demand", with a missing list read as empty; member names must be unique at every level
    // after escapes are resolved, read members must have their string types (accessCode and model
    // may be null, serial may not), and unread members may hold out-of-range numbers but must
    // still be valid JSON.
    const DecodeCase cases[] = {
        // Printers
        {"full printer",
         R"({"type":"printers","printers":[{"printerId":"p1","serial":"01P00A000000001",)"
         R"("accessCode":"12345678","model":"X1C"}]})",
         printers({printer("p1", "01P00A000000001", "12345678", "X1C")})},
        {"only type is an empty list", R"({"type":"printers"})", printers({})},
        {"only printerId", R"({"type":"printers","printers":[{"printerId":"p"}]})",
         printers({printer("p")})},
        {"nulls are none",
         R"({"type":"printers","printers":[{"printerId":"p","accessCode":null,"model":null}]})",
         printers({printer("p")})},
        {"type last, members in any order",
         R"({"printers":[{"model":"N1","serial":"S","printerId":"a"},{"printerId":"b"}],)"
         R"("type":"printers"})",
         printers({printer("a", "S", std::nullopt, "N1"), printer("b")})},
        {"other members skipped at both levels",
         R"({"v":{"type":"x","type":[]},"type":"printers","printerIds":7,)"
         R"("printers":[{"printerId":"p","extra":{"a":[1,{"b":null}]},"n":-1.5e9}]})",
         printers({printer("p")})},
        {"texts exactly as written, escapes resolved",
         R"({"type":"printers","printers":[{"printerId":" P\"1\u00e7 ","serial":"\ta b"}]})",
         printers({printer(" P\"1\xC3\xA7 ", "\ta b")})},
        {"escaped member name", R"({"type":"printers","printers":[{"printer\u0049d":"p"}]})",
         printers({printer("p")})},
        {"empty printer id", R"({"type":"printers","printers":[{"printerId":""}]})",
         printers({printer("")})},
        {"white space around", " \n\t{\"type\":\"printers\"}\r\n ", printers({})},
        {"numbers out of range in unread members at both levels",
         R"({"type":"printers","n":100000000000000000000,"printers":[{"printerId":"p",)"
         R"("m":-100000000000000000000,"e":[1e400,-1e400],"v":{"w":1e400,"w":1}}]})",
         printers({printer("p")})},

        // Demand
        {"demand", R"({"type":"demand","printerIds":["a","b","a"]})", demand({"a", "b", "a"})},
        {"only type is no demand", R"({"type":"demand"})", demand({})},
        {"demand skips printers", R"({"printers":null,"printerIds":[],"type":"demand"})",
         demand({})},
        {"escaped type", R"({"type":"d\u0065mand"})", demand({})},
        {"1e400 beside a demand", R"({"type":"demand","printerIds":["a"],"x":1e400})",
         demand({"a"})},

        // Invalid as a whole
        {"no type", R"({"printers":[]})", std::nullopt},
        {"type number", R"({"type":1})", std::nullopt},
        {"type null", R"({"type":null})", std::nullopt},
        {"type Printers", R"({"type":"Printers"})", std::nullopt},
        {"type camera", R"({"type":"camera"})", std::nullopt},
        {"type empty", R"({"type":""})", std::nullopt},
        {"type with space", R"({"type":"demand "})", std::nullopt},
        {"type twice", R"({"type":"demand","type":"demand"})", std::nullopt},
        {"other member twice", R"({"type":"demand","x":1,"x":1})", std::nullopt},
        {"listed member twice", R"({"type":"demand","printerIds":[],"printerIds":[]})",
         std::nullopt},
        {"printer member twice",
         R"({"type":"printers","printers":[{"printerId":"p","serial":"a","serial":"a"}]})",
         std::nullopt},
        {"printer other member twice",
         R"({"type":"printers","printers":[{"printerId":"p","z":0,"z":0}]})", std::nullopt},
        {"duplicate through an escape", R"({"type":"demand","\u0074ype":"demand"})", std::nullopt},
        {"one printer without id spoils all",
         R"({"type":"printers","printers":[{"printerId":"a"},{"serial":"S"}]})", std::nullopt},
        {"printers null", R"({"type":"printers","printers":null})", std::nullopt},
        {"printers object", R"({"type":"printers","printers":{}})", std::nullopt},
        {"printer not an object", R"({"type":"printers","printers":["p"]})", std::nullopt},
        {"printer as array", R"({"type":"printers","printers":[["p","S",null,null]]})",
         std::nullopt},
        {"printer id number", R"({"type":"printers","printers":[{"printerId":1}]})", std::nullopt},
        {"printer id null", R"({"type":"printers","printers":[{"printerId":null}]})", std::nullopt},
        {"serial null", R"({"type":"printers","printers":[{"printerId":"p","serial":null}]})",
         std::nullopt},
        {"access code number",
         R"({"type":"printers","printers":[{"printerId":"p","accessCode":12345678}]})",
         std::nullopt},
        {"model bool", R"({"type":"printers","printers":[{"printerId":"p","model":true}]})",
         std::nullopt},
        {"number in printerIds", R"({"type":"demand","printerIds":["a",1]})", std::nullopt},
        {"null in printerIds", R"({"type":"demand","printerIds":[null]})", std::nullopt},
        {"type 1e400", R"({"type":1e400})", std::nullopt},
        {"printer id beyond 64 bits",
         R"({"type":"printers","printers":[{"printerId":100000000000000000000}]})", std::nullopt},
        {"model below -2^63",
         R"({"type":"printers","printers":[{"printerId":"p","model":-100000000000000000000}]})",
         std::nullopt},
        {"1e400 in printerIds", R"({"type":"demand","printerIds":[1e400]})", std::nullopt},
        {"other member twice, one huge", R"({"type":"demand","x":100000000000000000000,"x":1})",
         std::nullopt},
        {"printer other member twice, one 1e400",
         R"({"type":"printers","printers":[{"printerId":"p","z":1e400,"z":0}]})", std::nullopt},
        {"minus without digits in an unread member", R"({"type":"demand","x":-})", std::nullopt},
        {"leading zero in an unread member", R"({"type":"demand","x":[01]})", std::nullopt},
        {"trailing comma in an unread member", R"({"type":"demand","x":{"a":1e400,}})",
         std::nullopt},
        {"misspelt literal in an unread member", R"({"type":"demand","x":[tru]})", std::nullopt},
        {"printerIds null", R"({"type":"demand","printerIds":null})", std::nullopt},
        {"printerIds string", R"({"type":"demand","printerIds":"a"})", std::nullopt},
        {"trailing content", R"({"type":"demand"} x)", std::nullopt},
        {"second object", R"({"type":"demand"}{"type":"demand"})", std::nullopt},
        {"trailing NUL", std::string("{\"type\":\"demand\"}\0", 18), std::nullopt},
        {"cut short", R"({"type":"demand")", std::nullopt},
        {"empty", "", std::nullopt},
        {"not an object", R"("demand")", std::nullopt},
        {"invalid UTF-8", "{\"type\":\"demand\",\"x\":\"\xFF\"}", std::nullopt},
        {"lone surrogate", R"({"type":"demand","printerIds":["\udc00"]})", std::nullopt},
        // The array form is refused.
        {"array form demand", R"(["demand",["a"]])", std::nullopt},
        {"array form printers", R"(["printers",[{"printerId":"p"}]])", std::nullopt},
    };
    // Comparing whole optionals lets accepted and refused cases share one check, with the case
    // name on any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_incoming(c.text), c.expected);
    }
}

// Builds one message with 200 printers followed by 100 extra top-level members m0 to m99, then
// appends a second m42 far from its first; the first form must decode and the second must be
// refused.
TEST(DecodeIncoming, ManyMembersAndPrinters) {
    // Duplicate detection must look at every member, not only neighbours.
    std::string text = R"({"type":"printers","printers":[)";
    std::vector<Printer> expected;
    for (int i = 0; i < 200; ++i) {
        const std::string id = "p" + std::to_string(i);
        // A comma is added only before every entry after the first, keeping the array valid JSON.
        text += (i ? "," : "") + std::string(R"({"printerId":")") + id + R"("})";
        expected.push_back(printer(id));
    }
    text += "]";
    for (int i = 0; i < 100; ++i) {
        text += ",\"m" + std::to_string(i) + "\":0";
    }
    EXPECT_EQ(decode_incoming(text + "}"), printers(expected));
    EXPECT_EQ(decode_incoming(text + ",\"m42\":0}"), std::nullopt);
}

}  // namespace
}  // namespace plumtide::proto
