#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <string>

namespace corvid {

// The device identity: brand file values (read once from
// /opt/vomira/data/cfg/brand.json, built-in defaults when it is unusable) and the
// network identity of eth0. initialize() runs once before other threads start; the
// getters then return copies from any thread. eth0's addresses may change while the
// services run (a new lease, a new netmask, the first lease after a start without
// one): refresh_network() takes them up.
class device
{
public:
    device() = delete;

    static void initialize();
    // Reads eth0's IPv4 address and broadcast address again (the MAC and the brand
    // values stay as first read); true when either changed. Any thread; the getters
    // then answer the new values.
    static bool refresh_network();

    static std::string short_name();
    static std::string long_name();
    static std::string manufacturer();
    static std::string model();
    static std::string modules();
    static std::string ip_address();     // 8 lower-case hex digits, empty when unknown
    static std::string broadcast_ip();   // dotted; 255.255.255.255 when eth0 has none
    static std::string mac_address();    // 12 lower-case hex digits, empty when unknown
    static std::uint16_t oem_id();
    static std::uint16_t manufacturer_id();

private:
    static std::string parse_brand_field(const QString& key, const QJsonObject& brand);
    static void read_network(std::string& ip_address, std::string& broadcast_ip);

    static std::string short_name_;
    static std::string long_name_;
    static std::string manufacturer_;
    static std::string model_;
    static std::uint16_t oem_id_;
    static std::uint16_t manufacturer_id_;
    static std::string modules_;
    static std::string ip_address_;
    static std::string broadcast_ip_;
    static std::string mac_address_;
    static bool initialized_;
};

// First line of /serial.id without its line end; "0" when it cannot be opened.
QString read_serial_number();
// Replaces text with the file's first line when the file opens; else leaves it.
void read_first_line(const std::string& path, std::string& text);

} // namespace corvid
