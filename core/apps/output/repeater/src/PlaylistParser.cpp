/*
 * Fills a playlist from two JSON files under its root directory. parse_desc picks the record with
 * the wanted id from a list and stores its settings; parse_effects then uses that stored id to
 * find the file of effects, so it has to run second, and the root directory must be set before
 * both. A file that cannot be opened or has the wrong shape throws, as does an effect without a
 * required field, while a bad output or universe entry is logged and skipped. The order of the
 * effects set here is the order in which the loader reads their cues.
 */
#include "PlaylistParser.h"

#include <corvid/ipv4.h>
#include <corvid/logger.h>
#include <corvid/regular_file.h>
#include <corvid/saturate.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Exceptions {
InvalidPath::~InvalidPath() = default;
InvalidFileFormat::~InvalidFileFormat() = default;
} // namespace Exceptions

namespace {

// Plain decimal digits only (leading zeros allowed, any number of them), value in
// [lo, hi].
bool parse_decimal(const QString& text, unsigned lo, unsigned hi, unsigned& value)
{
    // Without this test an empty text would pass as 0 wherever lo is 0.
    if (text.isEmpty())
        return false;
    // Wider than the arguments, so that hi + 1 and the next multiplication by ten cannot wrap.
    // With hi 65535, the text 99999 is held at 65536, and further digits leave it there to fail
    // the range test.
    unsigned long long v = 0;
    for (QChar c : text) {
        // A sign, a space or a digit of another script is refused as well, and value is left as it
        // was.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        // Once above the range it stays there, however many digits follow.
        v = std::min<unsigned long long>(v * 10 + static_cast<unsigned>(c.unicode() - '0'), hi + 1ull);
    }
    if (v < lo || v > hi)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

bool read_whole(const QString& path, QByteArray& content)
{
    QFile file;
    if (!corvid::open_regular(file, path.toStdString(), QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // An empty file still counts as read here; the JSON parse that follows refuses it as a format
    // error rather than a missing file.
    content = file.readAll();
    file.close();
    return true;
}

} // namespace

// Works on local values and writes to the playlist only at the end, so a throw leaves its former
// settings whole.
void PlaylistParser::parse_desc(int playlist_id, const QString& desc_path,
                                Playlist& playlist) const
{
    CORVID_LOG(3, "[PlaylistParser::parse_desc] Parse playlist desc file (playlist_id:%d, playlist_desc_path:%s)",
               playlist_id, desc_path.toUtf8().constData());
    const QString path = playlist.get_root_dir() + "/" + desc_path;

    QByteArray content;
    if (!read_whole(path, content)) {
        CORVID_LOG(-2, "[PlaylistParser::parse_desc] File (path:%s) not found", path.toUtf8().constData());
        throw Exceptions::InvalidPath("Playlist desc file not found");
    }

    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(content, &err);
    if (doc.isNull()) {
        CORVID_LOG(-2, "[PlaylistParser::parse_desc] Parse error (err:%s, offset:%d)",
                   err.errorString().toUtf8().constData(), err.offset);
        throw Exceptions::InvalidFileFormat("Playlist desc file format invalid");
    }
    // A valid document whose top level is an object is refused too, even if it is a single
    // matching record.
    if (!doc.isArray()) {
        CORVID_LOG(-2, "[PlaylistParser::parse_desc] Playlists not found");
        throw Exceptions::InvalidFileFormat("Playlist desc file format invalid");
    }
    const QJsonArray list = doc.array();
    CORVID_LOG(4, "[PlaylistParser::parse_desc] Found playlists (%d)", static_cast<int>(list.size()));

    QJsonObject record;
    bool found = false;
    for (const QJsonValue& v : list) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        const QJsonValue id = o.value("Id");
        // Only a JSON number can match, not the same digits in a string. The first match wins, so
        // a later record with the same id is ignored.
        if (id.isDouble() && corvid::saturating_cast<int>(id.toDouble()) == playlist_id) {
            record = o;
            found = true;
            break;
        }
    }
    if (!found) {
        CORVID_LOG(-2, "[PlaylistParser::parse_desc] Playlist desc not found");
        throw Exceptions::InvalidPath("Playlist desc not found");
    }

    const QJsonValue loop = record.value("Loop");
    const QJsonValue brightness = record.value("Brightness");
    const QJsonValue speed = record.value("SpeedBoost");
    // A value of the wrong type counts as absent: a Loop of 1 is not a boolean and gives the
    // default, true.
    const bool loop_mode = loop.isBool() ? loop.toBool() : true;
    // A plain conversion of a double outside the range of int is undefined, hence the saturating
    // cast. No percentage range is enforced here: 250 is stored as 250.
    const int bright = brightness.isDouble() ? corvid::saturating_cast<int>(brightness.toDouble()) : 100;
    const int boost = speed.isDouble() ? corvid::saturating_cast<int>(speed.toDouble()) : 0;

    CORVID_LOG(4, "[PlaylistParser::parse_desc] Playlist desc parsed (playlist_id:%d, loop_mode:%d, brightness:%d, speed_boost:%d)",
               playlist_id, loop_mode ? 1 : 0, bright, boost);
    playlist.id_ = playlist_id;
    playlist.loop_ = loop_mode;
    playlist.brightness = bright;
    playlist.speed_boost = boost;
}

// Replaces the playlist's effects. The old list is cleared before the file is read, so after a
// throw it is empty or holds just the effects parsed before the faulty one. It must not run while
// a loader works on the playlist, because load_effect keeps a reference into effects_ and
// packet_info hands out pointers into it.
void PlaylistParser::parse_effects(Playlist& playlist) const
{
    const QString path = playlist.get_root_dir() + "/playlists/" + QString::number(playlist.id()) + ".json";
    CORVID_LOG(3, "[PlaylistParser::parse_effects] Parse playlist effects file (path:%s)", path.toUtf8().constData());
    playlist.effects_.clear();

    QByteArray content;
    if (!read_whole(path, content)) {
        CORVID_LOG(-2, "[PlaylistParser::parse_effects] File (path:%s) not found", path.toUtf8().constData());
        throw Exceptions::InvalidPath("Playlist effects file not found");
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(content, &err);
    if (doc.isNull()) {
        CORVID_LOG(-2, "[PlaylistParser::parse_effects] Parse error (err:%s, offset:%d)",
                   err.errorString().toUtf8().constData(), err.offset);
        throw Exceptions::InvalidFileFormat("Playlist effects file format invalid");
    }
    if (!doc.isArray()) {
        CORVID_LOG(-2, "[PlaylistParser::parse_effects] Effects not found");
        throw Exceptions::InvalidFileFormat("Playlist effects file format invalid");
    }
    const QJsonArray array = doc.array();
    CORVID_LOG(4, "[PlaylistParser::parse_effects] Found effects (%d)", static_cast<int>(array.size()));

    std::vector<QJsonValue> sorted(array.begin(), array.end());
    // The stable sort keeps effects of equal rank in file order. Sort values 2, none and 1 give
    // the order none, 1, 2, since a missing value ranks as 0.
    std::stable_sort(sorted.begin(), sorted.end(), sortLessThan);

    for (const QJsonValue& v : sorted) {
        // Entries that are not objects took part in the sort with rank 0 and are dropped only
        // here.
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        const QJsonValue jpath = o.value("path");
        const QJsonValue jfps = o.value("fps");
        const QJsonValue jout = o.value("outputs");
        // The path, fps and outputs fields are required with these types, and one effect lacking
        // any of them refuses the whole cuelist. An empty outputs array is accepted; packets of
        // that effect then have no destination.
        if (!jpath.isString()) {
            CORVID_LOG(-2, "[PlaylistParser::parse_effects] Field 'path' absent");
            throw Exceptions::InvalidFileFormat("Playlist effects file format invalid");
        }
        if (!jfps.isDouble()) {
            CORVID_LOG(-2, "[PlaylistParser::parse_effects] Field 'fps' absent");
            throw Exceptions::InvalidFileFormat("Playlist effects file format invalid");
        }
        if (!jout.isArray()) {
            CORVID_LOG(-2, "[PlaylistParser::parse_effects] Field 'outputs' absent");
            throw Exceptions::InvalidFileFormat("Playlist effects file format invalid");
        }
        const QJsonValue jsort = o.value("sort");
        if (jsort.isDouble())
            CORVID_LOG(4, "[PlaylistParser::parse_effects] Sort ID (%d)", corvid::saturating_cast<int>(jsort.toDouble()));

        Playlist::Effect effect;
        const QJsonArray outputs = jout.toArray();
        CORVID_LOG(4, "[PlaylistParser::parse_effects] Found outputs (%d)", static_cast<int>(outputs.size()));
        int count = 0;
        parse_outputs(outputs, effect.outputs, count);

        // A missing or mistyped field gives an empty array, not an error; packet_info then reports
        // zone -1 for the effect's packets.
        const QJsonArray universes = o.value("universes").toArray();
        CORVID_LOG(4, "[PlaylistParser::parse_effects] Found universes (%d)", static_cast<int>(universes.size()));
        parse_universes(universes, effect.universes);

        effect.path = jpath.toString();
        effect.fps = corvid::saturating_cast<int>(jfps.toDouble());
        const QJsonValue jppf = o.value("ppf");
        effect.ppf = jppf.isDouble() ? corvid::saturating_cast<int>(jppf.toDouble()) : -1;
        // The server writes fps 0 for an effect that has none; no frame rate of 0 or
        // below means anything, so such effects are paced by their timing records.
        effect.fixed_fps = effect.fps > 0;
        // With fps 40 and ppf 4 every fourth packet ends a frame; with fps 40 and no ppf the
        // loader finds the frame size from the first repeated universe; with fps 0 neither applies
        // and ppf does not affect the delays.
        effect.derive_ppf = effect.fixed_fps && effect.ppf == -1;

        CORVID_LOG(4, "[PlaylistParser::parse_effects] Added effect (path:%s, fps:%d, ppf:%d, outputs:%d, universes:%d)",
                   effect.path.toUtf8().constData(), effect.fps, effect.ppf, count,
                   static_cast<int>(effect.universes.size()));
        // The effect is moved from here, so the log above has to read its fields first.
        playlist.effects_.push_back(std::move(effect));
    }
}

// Sorts the entries, each "universe:ip:port", into lists of addresses by universe. count is the
// number of addresses kept, not of map entries: two outputs for universe 1 give one entry and a
// count of 2.
void PlaylistParser::parse_outputs(const QJsonArray& outputs, Playlist::Effect::DestAddrMap& map,
                                   int& count)
{
    CORVID_LOG(3, "[PlaylistParser::parse_outputs] Parse effect outputs");
    map.clear();
    count = 0;
    for (const QJsonValue& v : outputs) {
        if (!v.isString())
            continue;
        const QString entry = v.toString();
        const QByteArray entry8 = entry.toUtf8();
        // Empty parts are kept so that a stray colon changes their number: a leading one makes
        // four parts and is refused, where dropping the empty part would let the entry pass.
        const QStringList parts = entry.split(':', Qt::KeepEmptyParts);
        if (parts.size() != 3) {
            CORVID_LOG(-2, "[PlaylistParser::parse_effects] Output string must be of format \"universe:ip:port\" (%s)",
                       entry8.constData());
            continue;
        }
        // The key -1 stands for "*", which outputs_for uses when a universe has no entry of its
        // own. Text cannot produce it, as parse_decimal takes no minus sign. With entries for both
        // 5 and "*", packets of universe 5 go to the addresses of 5 alone.
        int universe = -1;
        if (parts[0] != QLatin1String("*")) {
            unsigned u = 0;
            // 32767 is the top of Art-Net's 15-bit port address.
            if (!parse_decimal(parts[0], 0, 32767, u)) {
                CORVID_LOG(-2, "[PlaylistParser::parse_effects] Invalid universe specified in output (%s)",
                           parts[0].toUtf8().constData());
                continue;
            }
            universe = static_cast<int>(u);
        }
        // Four decimal octets only; zero-padded ones are decimal too (node pages show
        // them so), never octal or any short form that would name another host.
        std::uint32_t address = 0;
        // The top byte is the first octet, looked at only when the text was read. Addresses
        // starting with 0 name no host to send to, and those starting with 127 are the device's
        // own loopback.
        const bool ip_ok = corvid::net::read_dotted_ipv4(parts[1].toStdString(), corvid::net::Octets::padded,
                                                         &address) &&
                           (address >> 24) != 0 && (address >> 24) != 127;
        if (!ip_ok) {
            CORVID_LOG(-2, "[PlaylistParser::parse_effects] Invalid ip specified in output (%s)",
                       parts[1].toUtf8().constData());
            continue;
        }
        unsigned port = 0;
        // Ports below 1024 are refused; leading zeros are not, so 07000 gives 7000.
        if (!parse_decimal(parts[2], 1024, 65535, port)) {
            CORVID_LOG(-2, "[PlaylistParser::parse_effects] Invalid port specified in output (%s)",
                       parts[2].toUtf8().constData());
            continue;
        }
        Playlist::Address a;
        // Written anew from the number, so a padded octet such as 010 is stored as 10. Kept as
        // typed, it could be read as octal by the system's address functions.
        a.ip = corvid::net::dotted_ipv4(address);
        a.port = static_cast<int>(port);
        CORVID_LOG(4, "[PlaylistParser::parse_effects] Parsed output (universe:%d, address:(%s:%d))", universe,
                   a.ip.c_str(), a.port);
        // The map entry is created only after every check has passed. An entry left empty by a
        // refused output would be found by outputs_for and hide the "*" addresses from that
        // universe. Duplicates are kept, so an output listed twice is stored twice.
        map[universe].push_back(std::move(a));
        ++count;
    }
}

// Maps universe ids to zones. Neither number is checked against a range, so special zones such as
// -2 pass through unchanged.
void PlaylistParser::parse_universes(const QJsonArray& universes, Playlist::Effect::UniZoneMap& map)
{
    CORVID_LOG(3, "[PlaylistParser::parse_universes] Parse effect universes");
    map.clear();
    for (const QJsonValue& v : universes) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        const QJsonValue id = o.value("id");
        const QJsonValue zone = o.value("zone");
        if (!id.isDouble()) {
            CORVID_LOG(-2, "[PlaylistParser::parse_effects] Field 'id' absent");
            continue;
        }
        if (!zone.isDouble()) {
            CORVID_LOG(-2, "[PlaylistParser::parse_effects] Field 'zone' absent");
            continue;
        }
        const int uid = corvid::saturating_cast<int>(id.toDouble());
        const int zid = corvid::saturating_cast<int>(zone.toDouble());
        CORVID_LOG(4, "[PlaylistParser::parse_effects] Parsed universe (id:%d, zone:%d)", uid, zid);
        // Assignment, not insertion: when an id is listed twice, the later zone replaces the
        // earlier one.
        map[uid] = zid;
    }
}

// Orders effects by their sort number for stable_sort. Equal ranks must answer false both ways,
// which the strict comparison ensures; with <= the sort's behaviour would be undefined.
bool sortLessThan(const QJsonValue& a, const QJsonValue& b)
{
    auto sort_of = [](const QJsonValue& v) {
        const QJsonValue s = v.toObject().value("sort");
        // A missing or non-numeric value ranks as 0, before 1 and after any negative number. A
        // value that is no object converts to an empty one and ranks the same.
        return s.isDouble() ? corvid::saturating_cast<int>(s.toDouble()) : 0;
    };
    const int sa = sort_of(a);
    const int sb = sort_of(b);
    CORVID_LOG(4, "[PlaylistParser::sortLessThan] qSort %s, %d < %d",
               a.toObject().value("name").toString().toUtf8().constData(), sa, sb);
    return sa < sb;
}
