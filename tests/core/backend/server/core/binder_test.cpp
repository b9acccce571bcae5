// JSON binder: the server's decoding rule and compact writing in field order;
// the reply envelope; the %v formats.

#include "playback/playlist.h"
#include "response.h"
#include "util/format.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The defaults 7 and "seven" are unlike the usual zero values, so a test can tell a member left
// alone from one that was reset.
struct Inner {
    int id = 7;
    std::string name = "seven";
};
// Names each member once for the binder, which uses the same list for reading and for writing.
template <class V>
void fields(V &v, Inner &r) {
    v("id", r.id);
    v("name", r.name);
}

// Holds one member for each kind the binder handles. The defaults are mostly not empty, for the
// same reason as in Inner: an unwanted reset becomes visible.
struct Record {
    std::string Text = "default";
    bool Flag = true;
    int Count = 5;
    uint16_t Small = 9;
    double Ratio = 0.5;
    std::vector<int> List = {1, 2};
    std::map<std::string, std::string> Options = {{"keep", "yes"}};
    std::optional<Inner> Maybe;
    Inner Nested;
    std::string Empty;
};
// The order of these lines is the order of the written JSON, so moving one changes the output that
// is compared below.
template <class V>
void fields(V &v, Record &r) {
    v("Text", r.Text);
    v("Flag", r.Flag);
    v("Count", r.Count);
    v("Small", r.Small);
    v("Ratio", r.Ratio);
    v("List", r.List);
    v("Options", r.Options);
    v("Maybe", r.Maybe);
    v("Nested", r.Nested);
    // With this flag an empty text is left out when writing, whereas an empty Maybe is still
    // written as null.
    v("Empty", r.Empty, vx::json::omitEmpty);
}

TEST(Binder, DecodingRule) {
    struct Case {
        const char *name;
        const char *json;
        bool ok;
        // Left null for inputs that must fail, as there is no result to look at.
        std::function<void(const Record &)> check;
    };
    // The containers differ: a list is replaced as a whole, so [4] displaces {1, 2}, while map
    // members are added and "keep" survives. Null leaves a text as it was but empties a list. For
    // numbers the target decides: 2 fits a double, but 1.5 does not fit an int, and 70000 exceeds
    // the 65535 of 16 bits.
    const Case cases[] = {
        {"absent members keep defaults", "{}", true,
         [](const Record &r) {
             EXPECT_EQ(r.Text, "default");
             EXPECT_TRUE(r.Flag);
             EXPECT_EQ(r.Count, 5);
             EXPECT_EQ(r.List, (std::vector<int>{1, 2}));
         }},
        {"exact key", R"({"Text":"a"})", true, [](const Record &r) { EXPECT_EQ(r.Text, "a"); }},
        {"key differing in case", R"({"text":"b","COUNT":3})", true,
         [](const Record &r) {
             EXPECT_EQ(r.Text, "b");
             EXPECT_EQ(r.Count, 3);
         }},
        {"exact key wins over a case variant before it", R"({"text":"fold","Text":"exact"})", true,
         [](const Record &r) { EXPECT_EQ(r.Text, "exact"); }},
        {"unknown members ignored", R"({"Other":1,"Text":"c"})", true, [](const Record &r) { EXPECT_EQ(r.Text, "c"); }},
        {"null keeps a text, clears a list", R"({"Text":null,"List":null})", true,
         [](const Record &r) {
             EXPECT_EQ(r.Text, "default");
             EXPECT_TRUE(r.List.empty());
         }},
        {"list replaced", R"({"List":[4]})", true, [](const Record &r) { EXPECT_EQ(r.List, (std::vector<int>{4})); }},
        {"map members added", R"({"Options":{"ssid":"x"}})", true,
         [](const Record &r) {
             EXPECT_EQ(r.Options.at("ssid"), "x");
             EXPECT_EQ(r.Options.at("keep"), "yes");
         }},
        {"nested record keeps its own defaults", R"({"Nested":{"NAME":"n"}})", true,
         [](const Record &r) {
             EXPECT_EQ(r.Nested.id, 7);
             EXPECT_EQ(r.Nested.name, "n");
         }},
        {"optional filled", R"({"Maybe":{"id":1}})", true,
         [](const Record &r) {
             ASSERT_TRUE(r.Maybe.has_value());
             EXPECT_EQ(r.Maybe->id, 1);
             EXPECT_EQ(r.Maybe->name, "seven");
         }},
        {"number into text", R"({"Text":1})", false, nullptr},
        {"text into bool", R"({"Flag":"true"})", false, nullptr},
        {"fraction into integer", R"({"Count":1.5})", false, nullptr},
        {"out of range for 16 bits", R"({"Small":70000})", false, nullptr},
        {"negative into unsigned", R"({"Small":-1})", false, nullptr},
        {"integer into double", R"({"Ratio":2})", true, [](const Record &r) { EXPECT_EQ(r.Ratio, 2.0); }},
        {"map of texts with a number", R"({"Options":{"a":1}})", false, nullptr},
        {"array for an object", R"([1,2])", false, nullptr},
        {"broken text", R"({"Text":)", false, nullptr},
        {"empty input", "", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each case, so the defaults are in place again.
        Record r;
        vx::Error e = vx::json::decode(c.json, r);
        EXPECT_EQ(e.ok(), c.ok) << e.message();
        if (c.ok && c.check) c.check(r);
    }
}

// A member whose key is the field's exactly is the one bound, wherever it
// stands; a case variant beside it is ignored like an unknown member. Among
// case variants with no exact member, the last one in the text is bound.
TEST(Binder, ExactKeyWinsOverCaseVariantsInEitherOrder) {
    struct Case {
        const char *name;
        const char *json;
        std::function<void(const Record &)> check;
    };
    // With {"count":1,"Count":2,"COUNT":3} the result is 2, wherever the exact key stands. The
    // ignored variants are not even checked for type: "FLAG":"yes" beside a proper "Flag" causes
    // no error, and "LIST":null does not empty the list.
    const Case cases[] = {
        {"bool, exact first", R"({"Flag":false,"flag":true})", [](const Record &r) { EXPECT_FALSE(r.Flag); }},
        {"bool, exact last", R"({"flag":true,"Flag":false})", [](const Record &r) { EXPECT_FALSE(r.Flag); }},
        {"text, exact first", R"({"Text":"exact","TEXT":"fold"})", [](const Record &r) { EXPECT_EQ(r.Text, "exact"); }},
        {"text, exact last", R"({"TEXT":"fold","Text":"exact"})", [](const Record &r) { EXPECT_EQ(r.Text, "exact"); }},
        {"number, exact between two variants", R"({"count":1,"Count":2,"COUNT":3})",
         [](const Record &r) { EXPECT_EQ(r.Count, 2); }},
        {"list, exact first", R"({"List":[3],"list":[4,5]})",
         [](const Record &r) { EXPECT_EQ(r.List, (std::vector<int>{3})); }},
        {"nested record, exact first", R"({"Nested":{"id":1,"ID":2},"nested":{"id":3}})",
         [](const Record &r) { EXPECT_EQ(r.Nested.id, 1); }},
        {"variant of another type beside the exact key", R"({"Flag":false,"FLAG":"yes"})",
         [](const Record &r) { EXPECT_FALSE(r.Flag); }},
        {"null variant does not clear the exact list", R"({"List":[6],"LIST":null})",
         [](const Record &r) { EXPECT_EQ(r.List, (std::vector<int>{6})); }},
        {"two variants, none exact: the last", R"({"TEXT":"first","tExt":"second"})",
         [](const Record &r) { EXPECT_EQ(r.Text, "second"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Record r;
        vx::Error e = vx::json::decode(c.json, r);
        ASSERT_TRUE(e.ok()) << e.message();
        c.check(r);
    }
    // The list file's own record, as posted to the cuelist routes.
    std::vector<vx::Playlist> lists;
    // The exact "Loop" comes first and a contrary "loop" follows, so simply taking the last match
    // would give true.
    ASSERT_TRUE(vx::cuelist::decodeList(R"([{"Id":4,"Loop":false,"loop":true}])", lists).ok());
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_FALSE(lists[0].Loop);
}

TEST(Binder, ErrorsNameTheFieldAndType) {
    Record r;
    vx::Error e = vx::json::decode(R"({"nested":{"id":"x"}})", r);
    // An error converts to true when it holds a failure, so this expects the decoding to fail.
    ASSERT_TRUE(e);
    // The path uses the field's own name, "Nested.id", although the input wrote the key as
    // "nested".
    EXPECT_NE(e.message().find("Nested.id"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("int"), std::string::npos) << e.message();
    EXPECT_EQ(vx::json::decode("", r).message(), "unexpected end of JSON input");
}

TEST(Binder, WritesCompactlyInFieldOrder) {
    Record r;
    // Given in reverse to show that map members come out sorted by key: "a" before "z".
    r.Options = {{"z", "1"}, {"a", "2"}};
    EXPECT_EQ(vx::json::encode(r),
              R"({"Text":"default","Flag":true,"Count":5,"Small":9,"Ratio":0.5,"List":[1,2],)"
              R"("Options":{"a":"2","z":"1"},"Maybe":null,"Nested":{"id":7,"name":"seven"}})");
    r.Empty = "x";
    // A whole number in a double is written without a fraction, as 3 and not 3.0.
    r.Ratio = 3;
    const std::string out = vx::json::encode(r);
    EXPECT_NE(out.find(R"("Ratio":3,)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("Empty":"x")"), std::string::npos) << out;
}

TEST(Binder, RoundTripKeepsValues) {
    Record r;
    r.Text = "quote \" backslash \\ line\nend";
    r.Maybe = Inner{3, "three"};
    Record back;
    // The default list equals the one being sent. Emptying it first means the values compared at
    // the end can come only from the JSON.
    back.List = {};
    ASSERT_TRUE(vx::json::decode(vx::json::encode(r), back).ok());
    EXPECT_EQ(back.Text, r.Text);
    EXPECT_EQ(back.Maybe->name, "three");
    EXPECT_EQ(back.List, r.List);
}

TEST(Binder, InvalidUtf8IsReplacedNotThrown) {
    // The literal is split because b is a hex digit and would become part of the escape. The byte
    // \xff cannot occur in valid UTF-8.
    vx::json::Json j = std::string("a\xff" "b");
    EXPECT_NO_THROW(vx::json::dump(j));
}

TEST(Binder, NestingDepthIsLimited) {
    auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    auto objects = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "{\"a\":";
        s += "1";
        return s + std::string(n, '}');
    };
    // The real depth is 1, as the brackets stand inside a text. The escaped quote in the middle is
    // a trap: a scanner that took it for the end of the text would count the 200 braces after it
    // as nesting.
    const std::string inString = "[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]";
    struct Case {
        std::string name, text;
        bool ok;
    };
    // Arrays and objects count together, so one object around 64 arrays makes 65 and fails. The
    // 5000 siblings reach only depth 2, because each closes before the next one opens. The long
    // run of open brackets is also incomplete, yet the depth is what must be reported, so the
    // limit applies before the end of the text is reached.
    const Case cases[] = {
        {"64 arrays", arrays(64), true},
        {"65 arrays", arrays(65), false},
        {"64 objects", objects(64), true},
        {"65 objects", objects(65), false},
        {"mixed 65", "{\"a\":" + arrays(64) + "}", false},
        {"brackets inside a text", inString, true},
        {"400 KB of open brackets", std::string(400 * 1024, '['), false},
        {"400 KB nested and closed", arrays(200 * 1024), false},
        {"siblings are not depth", "[" + [] {
             std::string s;
             for (int i = 0; i < 5000; ++i) s += i ? ",[]" : "[]";
             return s;
         }() + "]", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vx::json::Json j;
        vx::Error e;
        // The very deep inputs must come back as an ordinary error, without an exception and
        // without using up the stack.
        ASSERT_NO_THROW(e = vx::json::parse(c.text, j));
        EXPECT_EQ(e.ok(), c.ok) << e.message();
        if (!c.ok) {
            EXPECT_EQ(e.message(), "json: nesting deeper than 64 levels");
        }
    }
    // A record decoded from a too deep body is left alone.
    Record r;
    // "Text" stands before the part that is too deep. It keeps its default, so the depth is
    // checked before any member is stored.
    EXPECT_TRUE(vx::json::decode(R"({"Text":"changed","List":)" + arrays(80) + "}", r));
    EXPECT_EQ(r.Text, "default");
}

TEST(Binder, NumbersBeyondADoubleAreParseErrors) {
    // A double ends near 1.8e308, so all of these overflow. 2e308 is aimed at an int field and the
    // bare arrays at a record, yet the expected outcome is a parse error in each case.
    const char *const texts[] = {"1e400", "-1e400", R"({"Ratio":1e400})", R"({"Count":2e308})", "[1,1E+999]"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        Record r;
        vx::Error e;
        ASSERT_NO_THROW(e = vx::json::decode(t, r));
        ASSERT_TRUE(e);
        // Finding the prefix at position 0 means that the message starts with it.
        EXPECT_EQ(e.message().rfind("json: ", 0), 0u) << e.message();
        EXPECT_EQ(r.Ratio, 0.5);
    }
    // The largest finite values still parse.
    Record r;
    EXPECT_TRUE(vx::json::decode(R"({"Ratio":1.7976931348623157e308})", r).ok());
    EXPECT_EQ(r.Ratio, 1.7976931348623157e308);
}

TEST(Envelope, Table) {
    struct Case {
        int code;
        std::string message;
        std::string body;
    };
    // Quotes, backslashes and line breaks must be escaped in the body, and a percent sign must
    // pass through Send as ordinary text. An empty message still gets its member.
    const Case cases[] = {
        {400, "Cuelist ID has incorrect syntax", R"({"Code":400,"Message":"Cuelist ID has incorrect syntax"})"},
        {500, "say \"hi\"\\ now\nnext", R"({"Code":500,"Message":"say \"hi\"\\ now\nnext"})"},
        {404, "100% done", R"({"Code":404,"Message":"100% done"})"},
        {501, "", R"({"Code":501,"Message":""})"},
    };
    for (const auto &c : cases) {
        // The writer fills this object, so headers and body can be examined without a server.
        httplib::Response raw;
        vx::http::ResponseWriter w(raw);
        vx::Response(w).Send(c.code, c.message);
        EXPECT_EQ(w.status(), c.code);
        EXPECT_EQ(raw.get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(raw.body, c.body);
    }
}

TEST(Envelope, FinishSendsOnlyTheStatus) {
    httplib::Response raw;
    vx::http::ResponseWriter w(raw);
    vx::Response r(w);
    r.Finish();
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(raw.body.empty());
    // Without a body there is nothing to describe, so no content type may be set either.
    EXPECT_FALSE(raw.has_header("Content-Type"));
}

TEST(Envelope, SendfBuildsTheMessage) {
    httplib::Response raw;
    vx::http::ResponseWriter w(raw);
    // The three values fill the %s places in order, and the finished text then becomes the message
    // of the envelope.
    vx::Response(w).Sendf(500, "Incorrect type '%s' (should be '%s' or '%s'", "x", "wireless", "ethernet");
    EXPECT_EQ(raw.body, R"({"Code":500,"Message":"Incorrect type 'x' (should be 'wireless' or 'ethernet'"})");
}

TEST(Format, Verbs) {
    struct Case {
        std::string got, want;
    };
    const std::vector<int> list = {1, 2, 3};
    // 18446744073709551615 is the largest 64-bit unsigned value and must not turn negative under
    // %d. 1.005 gives 1.00 because the nearest double lies slightly below it. A verb without a
    // value leaves a visible marker, %!s(MISSING), and an error without a failure prints as <nil>.
    const Case cases[] = {
        {vx::format("%v|%v|%v|%v", 42, true, std::string("t"), vx::Error("boom")), "42|true|t|boom"},
        {vx::format("%t %t", true, false), "true false"},
        {vx::format("%d %d", -5, 18446744073709551615ull), "-5 18446744073709551615"},
        {vx::format("%s", vx::Error()), "<nil>"},
        {vx::format("%v", list), "[1 2 3]"},
        {vx::format("%v", std::vector<int>{}), "[]"},
        {vx::format("%02d:%02d", 7, 5), "07:05"},
        {vx::format("%x %X", 255, 255), "ff FF"},
        {vx::format("%.2f %v", 1.005, 0.25), "1.00 0.25"},
        {vx::format("%q", std::string("a\"b")), "\"a\\\"b\""},
        {vx::format("100%%"), "100%"},
        {vx::format("%s %s", "one"), "one %!s(MISSING)"},
        {vx::format("%-4s|%4s", "ab", "cd"), "ab  |  cd"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want);
    // Outside text passed as a value stays text, whatever it holds.
    EXPECT_EQ(vx::format("%s", std::string("%s%n%x")), "%s%n%x");
}

} // namespace
