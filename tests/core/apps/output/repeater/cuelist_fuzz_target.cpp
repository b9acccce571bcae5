/*
 * Compares the player's cuelist parser with a second, hand-written reading of the same text.
 * checkCuelist writes one input under both file names of a scratch data directory, lets expected()
 * work out the result and then runs PlaylistParser on the files. It compares in stages, record
 * error, settings, effects error, then each effect, and stops at the first difference, which it
 * returns as text; an empty string means agreement. The scratch directory is shared by all calls,
 * so two calls must not overlap.
 */
#include "cuelist_fuzz_target.h"

#include "PlaylistParser.h"

#include <corvid/logger.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace framecast_fuzz {
namespace {

// JSON numbers as the player takes them: truncated toward zero, held to int.
int truncated(double v)
{
    // Trunc keeps NaN as NaN and both range tests below are false for it, so without this line it
    // would reach the cast, which is undefined for NaN.
    if (std::isnan(v))
        return 0;
    const double t = std::trunc(v);
    // Both limits lie one step outside int and are exact as doubles, so whatever passes them fits
    // the cast: 1e12 gives 2147483647, -2147483648.0 is still cast as it is, and 25.7 gives 25.
    if (t >= 2147483648.0)
        return std::numeric_limits<int>::max();
    if (t <= -2147483649.0)
        return std::numeric_limits<int>::min();
    return static_cast<int>(t);
}

bool allDigits(const std::string &s)
{
    // The loop below would accept an empty string, and decimalIn would then read it as 0, so an
    // entry like "5:10..0.1:6454" would gain an octet.
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A decimal number of any length, leading zeros allowed, within [lo, hi].
bool decimalIn(const std::string &s, long lo, long hi, long &value)
{
    if (!allDigits(s))
        return false;
    // Zeros are stripped before the length is tested, so "00000000000000001" reads as 1. A string
    // of zeros alone has no other digit and becomes "0".
    std::size_t i = s.find_first_not_of('0');
    const std::string digits = i == std::string::npos ? "0" : s.substr(i);
    // Six digits cover the largest bound used here, 65535, and keep std::stol from throwing on a
    // long run of digits.
    if (digits.size() > 6)
        return false;
    // The value is stored before the range test, so it is also overwritten when a short number is
    // out of range; callers use it only after a true result.
    value = std::stol(digits);
    return value >= lo && value <= hi;
}

// Four decimal octets of one to three digits; leading zeros read as decimal.
bool dottedQuad(const std::string &s, int octet[4])
{
    std::size_t start = 0;
    for (int k = 0; k < 4; ++k) {
        // The last octet takes all the text that is left, so in "1.2.3.4.5" it is "4.5" and fails
        // as a number instead of the tail being ignored.
        const std::size_t end = k < 3 ? s.find('.', start) : s.size();
        if (end == std::string::npos)
            return false;
        const std::string part = s.substr(start, end - start);
        long v = 0;
        // The length is tested apart from the value because decimalIn allows any number of leading
        // zeros: "010" reads as 10, while "0010" is refused.
        if (part.size() > 3 || !decimalIn(part, 0, 255, v))
            return false;
        octet[k] = static_cast<int>(v);
        start = end + 1;
    }
    return true;
}

// One accepted output entry. A universe of -1 stands for the "*" of the file.
struct Output {
    int universe;
    std::string ip;
    int port;
    // Needed by the comparison of whole maps of output lists in checkCuelist.
    bool operator==(const Output &o) const { return universe == o.universe && ip == o.ip && port == o.port; }
};

// The accepted entries of an "outputs" array, in file order.
std::vector<Output> expectedOutputs(const QJsonArray &outputs)
{
    std::vector<Output> out;
    for (const QJsonValue &v : outputs) {
        if (!v.isString())
            continue;
        const std::string entry = v.toString().toStdString();
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            const std::size_t colon = entry.find(':', start);
            parts.push_back(entry.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        if (parts.size() != 3)
            continue;
        // The -1 survives only for "*". A written "-1" is refused, since decimalIn takes no sign.
        long universe = -1;
        if (parts[0] != "*" && !decimalIn(parts[0], 0, 32767, universe))
            continue;
        int o[4];
        if (!dottedQuad(parts[1], o) || o[0] == 0 || o[0] == 127)
            continue;
        long port = 0;
        if (!decimalIn(parts[2], 1024, 65535, port))
            continue;
        out.push_back({static_cast<int>(universe),
                       std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
                           std::to_string(o[3]),
                       static_cast<int>(port)});
    }
    return out;
}

std::map<int, int> expectedUniverses(const QJsonArray &universes)
{
    std::map<int, int> out;
    for (const QJsonValue &v : universes) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        if (!o.value("id").isDouble() || !o.value("zone").isDouble())
            continue;
        // A later entry with the same id replaces the earlier one: zones 3 and then 4 for id 2
        // leave 4. Ids are compared after truncation, so 2 and 2.5 are the same key.
        out[truncated(o.value("id").toDouble())] = truncated(o.value("zone").toDouble());
    }
    return out;
}

int sortOf(const QJsonValue &v)
{
    // A value that is no object turns into an empty one here, so it gets 0 like an object with a
    // missing or non-numeric "sort". Such entries come after negative values and before positive
    // ones.
    const QJsonValue s = v.toObject().value("sort");
    return s.isDouble() ? truncated(s.toDouble()) : 0;
}

// What the parser should give for one text. The two errors are separate because the record and the
// effects are read by two parser calls, each with its own exception.
struct Expected {
    std::string descError; // the exception's text, "" when the record is found
    bool loop = true;
    int brightness = 100;
    int speedBoost = 0;
    std::string effectsError;
    struct Effect {
        std::string path;
        int fps, ppf;
        bool fixedFps, derivePpf;
        std::vector<Output> outputs;
        std::map<int, int> universes;
    };
    std::vector<Effect> effects;
};

Expected expected(const std::string &file, int id)
{
    Expected e;
    // The player opens its files in text mode: every carriage return is dropped.
    std::string text;
    for (char c : file)
        if (c != '\r')
            text += c;
    // The size is passed explicitly, so a zero byte in a mutated input doesn't end the text early.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text.data(), static_cast<int>(text.size())));
    if (doc.isNull() || !doc.isArray()) {
        e.descError = "Playlist desc file format invalid";
        e.effectsError = "Playlist effects file format invalid";
        return e;
    }
    const QJsonArray list = doc.array();

    // Set first and cleared on a match. The first record with the id wins; an Id of 1.9 truncates
    // to 1 and matches, while the string "1" does not.
    e.descError = "Playlist desc not found";
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        if (!v.isObject() || !o.value("Id").isDouble() || truncated(o.value("Id").toDouble()) != id)
            continue;
        e.descError.clear();
        e.loop = o.value("Loop").isBool() ? o.value("Loop").toBool() : true;
        e.brightness = o.value("Brightness").isDouble() ? truncated(o.value("Brightness").toDouble()) : 100;
        e.speedBoost = o.value("SpeedBoost").isDouble() ? truncated(o.value("SpeedBoost").toDouble()) : 0;
        break;
    }

    // Play order: by "sort", equal values in file order.
    std::vector<std::pair<int, int>> order; // sort value, file index
    for (int i = 0; i < list.size(); ++i)
        order.push_back({sortOf(list.at(i)), i});
    // Only the sort value is compared; the stable sort is what keeps equal entries in file order.
    std::stable_sort(order.begin(), order.end(),
                     [](const std::pair<int, int> &a, const std::pair<int, int> &b) { return a.first < b.first; });
    for (const auto &entry : order) {
        const QJsonValue v = list.at(entry.second);
        // Entries that are no objects are passed over, but an object without a usable path, fps or
        // outputs refuses the whole file, whatever its Id, and drops the effects gathered so far.
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        if (!o.value("path").isString() || !o.value("fps").isDouble() || !o.value("outputs").isArray()) {
            e.effectsError = "Playlist effects file format invalid";
            e.effects.clear();
            return e;
        }
        Expected::Effect fx;
        fx.path = o.value("path").toString().toStdString();
        fx.fps = truncated(o.value("fps").toDouble());
        fx.ppf = o.value("ppf").isDouble() ? truncated(o.value("ppf").toDouble()) : -1;
        // A frame rate of 0 or below means nothing: such an effect is paced by its
        // timing records, like -1.
        fx.fixedFps = fx.fps > 0;
        // Packets per frame are derived only at a fixed rate and with ppf at -1, be it missing,
        // written or truncated from -1.5. An explicit 0 derives nothing.
        fx.derivePpf = fx.fixedFps && fx.ppf == -1;
        fx.outputs = expectedOutputs(o.value("outputs").toArray());
        // A missing "universes" yields an empty array, so the key is optional, unlike "outputs".
        fx.universes = expectedUniverses(o.value("universes").toArray());
        e.effects.push_back(std::move(fx));
    }
    return e;
}

std::string describe(const std::vector<Output> &list)
{
    std::string s = "[";
    for (const Output &o : list)
        s += " " + std::to_string(o.universe) + ":" + o.ip + ":" + std::to_string(o.port);
    return s + " ]";
}

struct Scratch {
    QTemporaryDir dir;
    Scratch() { QDir(dir.path()).mkpath("playlists"); }
    void write(const QString &name, const std::string &text)
    {
        QFile f(dir.path() + "/playlists/" + name);
        // Opened without text mode, so the input's line ends reach the disk unchanged, and
        // truncated, so no tail of a longer earlier input remains.
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text.data(), static_cast<qint64>(text.size()));
    }
};

// Names the effects file and selects the record, so the seeds and the "Id" token have to carry the
// same number to get past the record lookup.
constexpr int kId = 1;

} // namespace

void quietLogger()
{
    corvid::Logger::instance().setOutput(corvid::Logger::None);
    corvid::Logger::instance().setLevel(-100);
}

std::string checkCuelist(const std::string &text)
{
    static Scratch scratch;
    scratch.write("playlists.json", text);
    scratch.write(QString::number(kId) + ".json", text);
    const Expected want = expected(text, kId);

    // A new parser and playlist for each input, so a difference can be reproduced from its text
    // alone.
    PlaylistParser parser;
    Playlist pl;
    pl.set_root_dir(scratch.dir.path());
    std::string got;
    try {
        // Only std::runtime_error counts as a refusal; an exception of another type leaves this
        // function instead of being compared.
        parser.parse_desc(kId, "playlists/playlists.json", pl);
    } catch (const std::runtime_error &e) {
        got = e.what();
    }
    if (got != want.descError)
        return "cuelist record: \"" + got + "\" where the rules give \"" + want.descError + "\"";
    // Both sides refuse the record, so the effects are not compared, even though expected() goes
    // on to gather them after a record that is not found.
    if (!got.empty())
        return {};
    if (pl.id() != kId || pl.loop_mode() != want.loop || pl.get_brightness() != want.brightness ||
        pl.get_speed_boost() != want.speedBoost)
        return "cuelist settings: loop " + std::to_string(pl.loop_mode()) + " brightness " +
               std::to_string(pl.get_brightness()) + " boost " + std::to_string(pl.get_speed_boost()) +
               " where the rules give " + std::to_string(want.loop) + " " + std::to_string(want.brightness) + " " +
               std::to_string(want.speedBoost);

    got.clear();
    try {
        parser.parse_effects(pl);
    } catch (const std::runtime_error &e) {
        got = e.what();
    }
    if (got != want.effectsError)
        return "effects: \"" + got + "\" where the rules give \"" + want.effectsError + "\"";
    if (!got.empty())
        return {};
    // The loop below indexes the parser's effects by the expected count, so the sizes have to
    // agree first.
    if (pl.effects().size() != want.effects.size())
        return std::to_string(pl.effects().size()) + " effects where the rules give " +
               std::to_string(want.effects.size());
    for (std::size_t i = 0; i < want.effects.size(); ++i) {
        const Playlist::Effect &fx = pl.effects()[i];
        const Expected::Effect &w = want.effects[i];
        const std::string at = "effect " + std::to_string(i) + " (" + w.path + "): ";
        if (fx.path.toStdString() != w.path)
            return at + "played in another order, found " + fx.path.toStdString();
        if (fx.fps != w.fps || fx.ppf != w.ppf || fx.fixed_fps != w.fixedFps || fx.derive_ppf != w.derivePpf)
            return at + "fps " + std::to_string(fx.fps) + " ppf " + std::to_string(fx.ppf) + " fixed " +
                   std::to_string(fx.fixed_fps) + " derive " + std::to_string(fx.derive_ppf) +
                   " where the rules give " + std::to_string(w.fps) + " " + std::to_string(w.ppf) + " " +
                   std::to_string(w.fixedFps) + " " + std::to_string(w.derivePpf);
        // Outputs per universe, each universe's list in file order.
        std::map<int, std::vector<Output>> wantBy;
        // Grouping by universe leaves out how the parser orders its universes, while the order of
        // addresses within one universe still counts.
        for (const Output &o : w.outputs)
            wantBy[o.universe].push_back(o);
        std::map<int, std::vector<Output>> gotBy;
        for (const auto &entry : fx.outputs)
            for (const Playlist::Address &a : entry.second)
                gotBy[entry.first].push_back({entry.first, a.ip, a.port});
        if (gotBy != wantBy) {
            std::vector<Output> g;
            for (const auto &entry : gotBy)
                g.insert(g.end(), entry.second.begin(), entry.second.end());
            return at + "outputs " + describe(g) + " where the rules give " + describe(w.outputs);
        }
        // Copied into an ordered map, so the comparison does not depend on the order in which the
        // parser holds the zones.
        const std::map<int, int> gotUni(fx.universes.begin(), fx.universes.end());
        if (gotUni != w.universes)
            return at + "universe zones differ from the rules (" + std::to_string(gotUni.size()) + " against " +
                   std::to_string(w.universes.size()) + ")";
    }
    return {};
}

std::vector<std::string> cuelistSeeds()
{
    // The second seed plays d, c, b, as their sort values are -1, none and 2. In the third, 1.9
    // matches the id, and of the four outputs only the "*" one is accepted. The sixth clamps fps
    // to 2147483647 and ppf to -2147483648, so nothing is derived.
    return {
        R"([{"Id":1,"Name":"Show","Loop":false,"Brightness":80,"SpeedBoost":3,"path":"effects/1/a.vx","name":"a","fps":-1,"outputs":["*:10.66.0.2:6454","0:192.168.1.20:6454","32767:10.0.0.5:6455"],"universes":[{"id":0,"zone":2},{"id":3,"zone":-2}],"sort":1}])",
        R"([{"Id":1,"path":"effects/1/b.vx","fps":25.7,"ppf":2,"outputs":[],"sort":2},{"Id":2,"path":"effects/1/c.vx","fps":40,"outputs":["5:010.066.000.002:6454","5:10.0.0.5:1023"]},{"path":"effects/1/d.vx","fps":0,"outputs":[7,"5:10.0.0.5","x:1.2.3.4:6454:1"],"sort":-1}])",
        R"([5,"x",{"Id":"1","path":"p","fps":1,"outputs":[]},{"Id":1.9,"Loop":3,"Brightness":"50","path":"q","fps":-1,"ppf":4,"outputs":["*:255.255.255.255:65535","1:127.0.0.1:6454","2:0.1.2.3:6454","3:10.1:6454"]}])",
        R"([{"Id":1,"path":"effects/1/a.vx","fps":30,"outputs":"0:10.0.0.1:6454"}])",
        R"([{"Id":1,"path":"effects/1/a.vx","outputs":[]}])",
        R"([{"Id":1,"path":"a","fps":1e12,"ppf":-1e12,"sort":3e10,"outputs":["00000000000000001:10.0.0.1:6454"],"universes":[{"id":1},{"zone":1},{"id":2,"zone":3},{"id":2,"zone":4}]}])",
        "[]",
        "{}",
        "",
    };
}

std::vector<std::string> cuelistTokens()
{
    // Many tokens are fragments that make an output entry only when joined, such as "*: with an
    // address and :6454". The numbers sit on or beside limits checked above: 255 and 256, 1023,
    // 65536, 32767 and 32768.
    return {"{", "}", "[", "]", ",", ":", "\"", "\"Id\":1,", "\"path\":\"p\",", "\"fps\":", "\"ppf\":", "\"outputs\":[",
            "\"universes\":[", "\"sort\":", "\"Loop\":", "\"Brightness\":", "\"SpeedBoost\":", "\"zone\":", "\"id\":",
            "\"*:", "10.66.0.2", "010.", "0x0a.0.0.1", "167772161", ".", "127.", "0.", "255", "256", ":6454\"",
            ":1023", ":65536", "32767:", "32768:", "-1", "-1.5", "5.9", "1e400", "2147483648", "null", "true",
            "false", "\r\n", "\r", " "};
}

} // namespace framecast_fuzz
