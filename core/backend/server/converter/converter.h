#pragma once

// The converter component: the server's front end for the pixel-mapper service
// com.vomiraserver.Gridweaver. It keeps the pixel-map list, the active map and
// the active universes in JSON files under the converter directory, relays
// commands to the pixel mapper over the session bus, stores uploads where the
// pixel mapper picks them up and serves the pixel mapper's files.

#include "bus/dbus_client.h"
#include "http/request.h"
#include "http/router.h"
#include "response.h"
#include "util/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vx {

struct PixelMap {
    int Id = 0;
    std::string Name;
    bool Empty = false;
};

template <class V>
void fields(V &v, PixelMap &p) {
    v("id", p.Id);
    v("name", p.Name);
    v("empty", p.Empty);
}

// The persisted part of the component (cfg/pixelmaps.json).
struct PixelMapsState {
    int ActivePixelMap = -1;
    std::vector<PixelMap> PixelMaps;
};

template <class V>
void fields(V &v, PixelMapsState &s) {
    v("activePixelMap", s.ActivePixelMap);
    v("pixelMaps", s.PixelMaps);
}

struct PixelMapSize {
    int Width = 0;
    int Height = 0;
};
template <class V>
void fields(V &v, PixelMapSize &s) {
    v("width", s.Width);
    v("height", s.Height);
}

struct PixelMapChannel {
    int X = 0;
    int Y = 0;
};
template <class V>
void fields(V &v, PixelMapChannel &c) {
    v("x", c.X);
    v("y", c.Y);
}

struct PixelMapFixture {
    int Universe = 0;
    int BaseChannel = 0;
    std::vector<PixelMapChannel> Channels;
};
template <class V>
void fields(V &v, PixelMapFixture &f) {
    v("universe", f.Universe);
    v("baseChannel", f.BaseChannel);
    v("channels", f.Channels);
}

// The pixel mapper's description of one map; Valid is not passed on.
struct PixelMapSerialized {
    bool Valid = false;
    PixelMapSize Size;
    int ColorDepth = 0;
    std::string ImageName;
    std::vector<PixelMapFixture> Fixtures;
};
template <class V>
void fields(V &v, PixelMapSerialized &s) {
    v("size", s.Size);
    v("colorDepth", s.ColorDepth);
    v("imageName", s.ImageName);
    v("fixtures", s.Fixtures);
}

struct LastResult {
    int Status = 0;
    bool Success = false;
};
template <class V>
void fields(V &v, LastResult &r) {
    v("status", r.Status);
    v("success", r.Success);
}

struct ConverterNetworkConfig {
    std::string Ip;
    std::string Netmask;
};
template <class V>
void fields(V &v, ConverterNetworkConfig &c) {
    v("ip", c.Ip);
    v("netmask", c.Netmask);
}

struct ArtnetNode {
    int Universe = 0;
    std::string Ip;
};
template <class V>
void fields(V &v, ArtnetNode &n) {
    v("universe", n.Universe);
    v("ip", n.Ip);
}

struct ArtnetNodes {
    bool Valid = false;
    std::vector<ArtnetNode> Nodes;
};

class Converter {
public:
    static constexpr const char *kService = "com.vomiraserver.Gridweaver";
    // Longest wait for one reply of the pixel mapper: the bus client's bound.
    static constexpr std::chrono::milliseconds kCallTimeout = bus::kCallTimeout;

    // dir: the converter directory (already cleaned); bus: the server's one
    // session-bus connection.
    Converter(std::string dir, bus::Connection *bus, std::chrono::milliseconds callTimeout = kCallTimeout);

    // Start-up load of both state files, then the universe push.
    Error Load();
    // Binds the pixel-mapper proxy on first use (once, whoever comes first).
    void init();
    // The first entry with that id and its index.
    Error getPixelMap(int id, PixelMap &entry, std::size_t &index) const;

    Error SetUnicastEnabled(bool enabled);
    Error setActiveUniverses(const std::vector<int32_t> &universes);

    // Registers the component's routes on the API router, in their fixed
    // order, the state-changing ones under the API lock.
    void registerRoutes(http::Router &api);

    // Snapshots for other components and tests.
    PixelMapsState state() const;
    std::vector<int32_t> universes() const;
    const std::string &dir() const { return dir_; }

    // Handlers of the pixel maps.
    void GetPixelMaps(http::ResponseWriter &w, http::Request &r);
    void AddPixelMap(http::ResponseWriter &w, http::Request &r);
    void UpdatePixelMap(http::ResponseWriter &w, http::Request &r);
    void RemovePixelMap(http::ResponseWriter &w, http::Request &r);
    void RemoveAllPixelMaps(http::ResponseWriter &w, http::Request &r);
    void ActivatePixelMap(http::ResponseWriter &w, http::Request &r);
    void GeneratePixelMap(http::ResponseWriter &w, http::Request &r);
    void SerializePixelMap(http::ResponseWriter &w, http::Request &r);
    void ImportPixelMap(http::ResponseWriter &w, http::Request &r);
    void ExportPixelMap(http::ResponseWriter &w, http::Request &r);

    // Handlers of the converter settings, nodes and universes.
    void GetStatus(http::ResponseWriter &w, http::Request &r);
    void GetLastResult(http::ResponseWriter &w, http::Request &r);
    void GetNetworkConfig(http::ResponseWriter &w, http::Request &r);
    void SetNetworkConfig(http::ResponseWriter &w, http::Request &r);
    void CaptureArtnetNodes(http::ResponseWriter &w, http::Request &r);
    void GetArtnetNodesEmpty(http::ResponseWriter &w, http::Request &r);
    void SetArtnetNodesEmpty(http::ResponseWriter &w, http::Request &r);
    void SerializeArtnetNodes(http::ResponseWriter &w, http::Request &r);
    void ImportArtnetNodes(http::ResponseWriter &w, http::Request &r);
    void ExportArtnetNodes(http::ResponseWriter &w, http::Request &r);
    void GetActiveUniverses(http::ResponseWriter &w, http::Request &r);
    void SetActiveUniverses(http::ResponseWriter &w, http::Request &r);

private:
    // A call of the pixel mapper whose reply must have exactly `signature`;
    // failures are logged with the handler's prefix.
    Error call(const std::string &handler, const char *member, const std::vector<bus::Value> &args,
               const char *signature, bus::Value &reply);
    // A call answered with a bool; false comes back as `answer`.
    Error callBool(const std::string &handler, const char *member, const std::vector<bus::Value> &args,
                   bool &answer);
    // A bool call that answers the route itself unless the pixel mapper
    // answered true; refusedLine is logged for false.
    bool askBool(const std::string &handler, const char *member, const std::vector<bus::Value> &args, Response &res,
                 const char *failure, const char *refusedLine);
    // Saves the pixel maps and answers 200, or 500 with the route's message.
    void saveAndFinish(const std::string &handler, Response &res, const char *failure);
    // Encodes the state and writes cfg/pixelmaps.json; logs failures with the prefix.
    Error save(const std::string &handler);
    Error saveUniverses(const std::string &handler, const std::vector<int32_t> &list);
    // False, after answering 400 with the route's message, when the transport
    // could not read the body whole (what arrived is never applied).
    bool bodyReadWhole(const std::string &handler, const http::Request &r, Response &res, const char *failure,
                       const char *object);
    // Converts the {id} variable and looks the map up; answers 500 itself on failure.
    bool pixelMapFromVar(const std::string &handler, http::Request &r, Response &res,
                         const char *failure, int &id, std::size_t &index);
    // Streams the "file" part of a multipart upload towards sub/name, then,
    // under the API lock, runs `checked` (false: it has answered), puts the
    // file in place and runs `stored`. Answers itself on failure.
    bool receiveUpload(const std::string &handler, http::Request &r, Response &res, const char *failure,
                       const char *sub, const char *name, const std::function<bool()> &checked,
                       const std::function<void()> &stored);
    // Sends a file of the converter directory as an attachment.
    void sendFile(const std::string &handler, http::ResponseWriter &w, const char *failure, const char *sub,
                  const std::string &name);

    const std::string dir_;
    bus::Connection *const bus_;
    const std::chrono::milliseconds timeout_;
    std::once_flag bound_;

    // Guards state_ and universes_; never held across a bus call.
    mutable std::mutex mu_;
    PixelMapsState state_;
    std::vector<int32_t> universes_;
};

} // namespace vx
