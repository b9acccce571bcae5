#pragma once

#include "Playlist.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <stdexcept>

namespace Exceptions {

// A cuelist file that cannot be opened, or a record that is not in it.
class InvalidPath : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~InvalidPath() override;
};

// A cuelist file that is not the JSON the player expects.
class InvalidFileFormat : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    ~InvalidFileFormat() override;
};

} // namespace Exceptions

// Reads a cuelist's record from playlists/playlists.json and its effects from
// playlists/<id>.json into a Playlist. Holds no state.
class PlaylistParser
{
public:
    void parse_desc(int playlist_id, const QString& desc_path, Playlist& playlist) const;
    void parse_effects(Playlist& playlist) const;

    static void parse_outputs(const QJsonArray& outputs, Playlist::Effect::DestAddrMap& map,
                              int& count);
    static void parse_universes(const QJsonArray& universes,
                                Playlist::Effect::UniZoneMap& map);
};

// Play order of two effect records: by their "sort" number, missing counting as 0.
bool sortLessThan(const QJsonValue& a, const QJsonValue& b);
