// The multipart/form-data reader: each body of the table gives the same parts
// whole, split in two at every byte, and one byte at a time.

#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vx::http::MultipartParser;
using vx::http::PartHead;

namespace {

// The parts are flattened into one string, so a table row can state its whole expected result as a
// literal. A field "e" with no content reads "e|||".
struct Outcome {
    std::string parts; // per part: name|filename|type|content;
    bool ok = true;    // no feed failed
    bool complete = false;
    bool operator==(const Outcome &o) const { return parts == o.parts && ok == o.ok && complete == o.complete; }
};

// Lets a failed comparison print the fields instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << "{" << o.parts << ", ok " << o.ok << ", complete " << o.complete << "}";
}

// Feeds the body in pieces that end at the given offsets.
Outcome parse(const std::string &boundary, const std::string &body, const std::vector<std::size_t> &cuts,
              std::size_t stopAfterParts = 0) {
    Outcome out;
    std::size_t parts = 0;
    MultipartParser p(
        boundary,
        [&](const PartHead &h) {
            // Zero means no limit. With 1, the first head is accepted and the second refused
            // before it is recorded, so the outcome holds part one only and the feed fails.
            if (stopAfterParts && parts == stopAfterParts) return false;
            ++parts;
            // The content goes straight after the last bar, so the separator is written before
            // each later part and not after each finished one.
            out.parts += (parts > 1 ? ";" : "") + h.name + "|" + h.filename + "|" + h.contentType + "|";
            return true;
        },
        [&](const char *d, std::size_t n) {
            out.parts.append(d, n);
            return true;
        });
    std::size_t at = 0;
    // The end of the body is added as the last cut, so the loop also feeds the tail; with no cuts
    // it is the only piece.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(body.size());
    for (std::size_t end : ends) {
        // Once false, ok stays false. Later pieces are still fed, so a parser that resumed after
        // an error would add to the parts and differ from the whole-body result.
        if (!p.feed(body.data() + at, end - at)) out.ok = false;
        at = end;
    }
    out.complete = p.complete();
    return out;
}

// Starts with dashes itself, so a delimiter line opens with six of them and a run of dashes alone
// does not settle where the boundary begins.
const std::string B = "----WebKitFormBoundaryq5J8eVZ3oTj2LhXw";

TEST(Multipart, SameResultWhateverTheSegmentation) {
    struct Case {
        const char *what;
        std::string body;
        Outcome want;
        std::size_t stopAfterParts = 0;
    };
    // The padding alone is as long as the cap, so the header's name and line break push the block
    // over it.
    const std::string bigHeader = "X-Pad: " + std::string(MultipartParser::kMaxHeaderBytes, 'p') + "\r\n";
    // In the first row the content holds a delimiter cut after 20 characters, a bare "--" line and
    // the boundary without its dashes. All of it must come out as content, including bytes held
    // back while they could still have begun a delimiter. In the second row a full delimiter
    // follows the closing one and must start no part.
    const Case cases[] = {
        {"a field and a file whose content looks like delimiters",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + B +
             "\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.vx\"\r\nContent-Type: application/gzip\r\n\r\n"
             "x\r\n--" + B.substr(0, 20) + "\r\n--\r\n" + B + "\r\n--" + B + "--\r\n",
         {"note|||hello;file|a.vx|application/gzip|x\r\n--" + B.substr(0, 20) + "\r\n--\r\n" + B, true, true}},
        {"preamble, blanks after a delimiter, epilogue",
         "ignored preamble\r\n--" + B + " \t\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\n\r\n--" +
             B + "--\r\nepilogue --" + B + "\r\nnot a part",
         {"f|b||", true, true}},
        {"a part without headers and an empty one",
         "--" + B + "\r\n\r\nbare\r\n--" + B + "\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--" + B + "--",
         {"|||bare;e|||", true, true}},
        {"parameters in any order, quoted with a semicolon, spaces around",
         "--" + B + "\r\nContent-Disposition:form-data ;filename=\"x;y.png\" ; name = icon\r\nCONTENT-TYPE:  image/png \r\n\r\nP\r\n--" +
             B + "--",
         {"icon|x;y.png|image/png|P", true, true}},
        {"cut off before the closing delimiter",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\npartial",
         // What may begin a delimiter is held back until more comes.
         {"file|a||", true, false}},
        {"something other than a line break after a delimiter",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + B + "x\r\n", {"a|||1", false, false}},
        {"a header line without a colon",
         "--" + B + "\r\nContent-Disposition form-data\r\n\r\n1\r\n--" + B + "--", {"", false, false}},
        {"a header block over its cap", "--" + B + "\r\n" + bigHeader + "\r\n1\r\n--" + B + "--", {"", false, false}},
        {"the receiver stops at the second part",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + B +
             "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--" + B + "--",
         {"a|||1", false, false}, 1},
        {"no parts at all", "--" + B + "--\r\n", {"", true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The whole-body result is checked against the table first, then serves as the reference
        // for the other two ways of feeding.
        const Outcome whole = parse(B, c.body, {}, c.stopAfterParts);
        EXPECT_EQ(whole, c.want);
        std::vector<std::size_t> bytes;
        // Cuts at 1 up to size - 1, with the end added by parse: four bytes give 1, 2, 3 and then
        // 4, so each piece is one byte.
        for (std::size_t i = 1; i < c.body.size(); ++i) bytes.push_back(i);
        EXPECT_EQ(parse(B, c.body, bytes, c.stopAfterParts), whole) << "one byte at a time";
        // Covers every inner split, so each delimiter, header line and line break in the body is
        // cut at each of its positions. The assertion ends the test at the first bad split, as its
        // neighbours would often fail as well.
        for (std::size_t split = 1; split < c.body.size(); ++split)
            ASSERT_EQ(parse(B, c.body, {split}, c.stopAfterParts), whole) << "split at " << split;
    }
}

TEST(Multipart, ContentTypeAndBoundary) {
    // The same header goes to three separate functions, whose answers need not agree. `form` is
    // the exact type, `begins` only its prefix, and the boundary is looked up whatever the type
    // is.
    struct Case {
        const char *type;
        bool form;
        const char *boundary; // nullptr: none usable
        bool begins = true;   // begins like multipart/form-data
    };
    const std::string longest(70, 'b');
    // Kept in a named string because the table stores only its c_str() pointer, which must stay
    // valid while the cases run.
    const std::string tooLong = "multipart/form-data; boundary=" + std::string(71, 'b');
    // "multipart/mixed; boundary=x" is no form and still yields "x". With a comma in place of the
    // semicolon there is no parameter to find, so no boundary. A missing, empty or 71-character
    // boundary is unusable although the type itself is right. Leading blanks and letter case do
    // not stop the prefix test.
    const Case cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryq5J8", true, "----WebKitFormBoundaryq5J8"},
        {"Multipart/Form-Data ; charset=utf-8; BOUNDARY=\"a b;c\"", true, "a b;c"},
        {"multipart/form-data", true, nullptr},
        {"multipart/form-data; boundary=", true, nullptr},
        {tooLong.c_str(), true, nullptr},
        {"multipart/mixed; boundary=x", false, "x", false},
        {"application/x-www-form-urlencoded", false, nullptr, false},
        // Other types that only begin like it.
        {"multipart/form-dataX; boundary=XyZ", false, "XyZ"},
        {"multipart/form-data,boundary=XyZ", false, nullptr},
        {" MULTIPART/FORM-DATA-x", false, nullptr},
        {"multipart/form-dat", false, nullptr, false},
        {"", false, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(vx::http::isMultipartForm(c.type), c.form);
        EXPECT_EQ(vx::http::beginsLikeMultipartForm(c.type), c.begins);
        std::string b;
        EXPECT_EQ(vx::http::multipartBoundary(c.type, b), c.boundary != nullptr);
        // A std::string must not be compared with a null pointer, so the text is checked only
        // where a boundary is expected.
        if (c.boundary) {
            EXPECT_EQ(b, c.boundary);
        }
    }
    std::string b;
    // The other side of the limit: 70 characters are accepted and returned uncut, while the
    // table's 71 are refused.
    EXPECT_TRUE(vx::http::multipartBoundary("multipart/form-data; boundary=" + longest, b));
    EXPECT_EQ(b, longest);
}

} // namespace
