/*
 * Holds the identity of the device: names and ids from built-in defaults or a JSON brand file,
 * addresses from the network interface, and a serial number read from its own file on each
 * request. initialize() fills the static fields once and has to run before the getters give the
 * real values. After that refresh_network() can be called again to pick up changed addresses. Only
 * the IP and broadcast addresses change that way, so a mutex guards those two and the other fields
 * are read without it.
 */
#include <corvid/device_info.h>
#include <corvid/regular_file.h>
#include <corvid/saturate.h>

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvid {

namespace {

const char* const brand_file = "/opt/vomira/data/cfg/brand.json";
const char* const serial_file = "/serial.id";
const char* const interface_name = "eth0";

// Unsigned base-10 conversion: leading blanks skipped, stops at the first
// character that is not a digit (so a sign gives 0), saturates instead of wrapping.
std::uint64_t digits_to_number(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // The test comes before the multiplication, which could otherwise wrap. Once value is max
        // the test holds for every further digit, so it stays there.
        if (value > (max - digit) / 10)
            value = max;
        else
            value = value * 10 + digit;
    }
    return value;
}

// Keeps the low 16 bits: "65537" gives 1, and a number that saturated gives 65535.
std::uint16_t to_identifier(const std::string& text)
{
    return static_cast<std::uint16_t>(digits_to_number(text) & 0xFFFFu);
}

// Guards the network values, which refresh_network() may change while others read.
std::mutex& network_mutex()
{
    static std::mutex m;
    return m;
}

// The datagram socket serves only as a handle for the ioctl; no packet is sent. ifr holds an
// answer only when the result is true, so callers look at it after checking.
bool query_interface(unsigned long request, ifreq& ifr)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    // Zeroing first and copying at most IFNAMSIZ - 1 characters keeps the name terminated.
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, interface_name, IFNAMSIZ - 1);
    ifr.ifr_addr.sa_family = AF_INET;
    const int r = ::ioctl(fd, request, &ifr);
    ::close(fd);
    return r == 0;
}

} // namespace

// These values stand when the brand file cannot be opened or does not hold a JSON object.
std::string device::short_name_ = "Recorder";
std::string device::long_name_ = "Vomira Show Recorder";
std::string device::manufacturer_ = "Vomira";
std::string device::model_ = "Q-500";
std::uint16_t device::oem_id_ = VOMIRA_OEM_ID;
std::uint16_t device::manufacturer_id_ = VOMIRA_MANUFACTURER_ID;
std::string device::modules_ = "recorder";
std::string device::ip_address_;
std::string device::broadcast_ip_;
std::string device::mac_address_;
bool device::initialized_ = false;

std::string device::parse_brand_field(const QString& key, const QJsonObject& brand)
{
    const QJsonValue value = brand.value(key);
    if (value.isString())
        return value.toString().toUtf8().toStdString();
    if (value.isDouble()) {
        // An int32 needs at most eleven characters, as in -2147483648, plus the terminator.
        char text[16];
        std::snprintf(text, sizeof text, "%d", saturating_cast<std::int32_t>(value.toDouble()));
        return text;
    }
    if (value.isArray()) {
        std::string joined;
        for (const QJsonValue& element : value.toArray()) {
            // The separator depends on the text so far, not on the position. ["a", 1, "b"] gives
            // "a||b", since the number adds no text, while [1, "b"] gives just "b".
            if (!joined.empty())
                joined += '|';
            if (element.isString())
                joined += element.toString().toUtf8().toStdString();
        }
        return joined;
    }
    return std::string();
}

void device::read_network(std::string& ip_address, std::string& broadcast_ip)
{
    // Address bytes are unsigned: plain char is signed on some targets.
    ifreq ifr;
    ip_address.clear();
    if (query_interface(SIOCGIFADDR, ifr)) {
        sockaddr_in sin;
        std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        unsigned char b[4];
        std::memcpy(b, &sin.sin_addr.s_addr, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%.2x%.2x%.2x%.2x", b[0], b[1], b[2], b[3]);
        ip_address = text;
    }

    // Unlike the hex text above, this address is dotted. The limited broadcast address remains
    // when the interface has no usable entry; with several IPv4 entries the last one decides.
    broadcast_ip = "255.255.255.255";
    const QNetworkInterface eth0 = QNetworkInterface::interfaceFromName(QString::fromUtf8(interface_name));
    if (eth0.isValid()) {
        for (const QNetworkAddressEntry& entry : eth0.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.broadcast().isNull())
                broadcast_ip = entry.broadcast().toString().toStdString();
        }
    }
}

bool device::refresh_network()
{
    std::string ip, broadcast;
    // Reads into locals before taking the lock, so the getters do not wait for the system queries.
    // The answer is true only if one of the two texts differs from the stored one.
    read_network(ip, broadcast);
    std::lock_guard<std::mutex> guard(network_mutex());
    if (ip == ip_address_ && broadcast == broadcast_ip_)
        return false;
    ip_address_ = ip;
    broadcast_ip_ = broadcast;
    return true;
}

void device::initialize()
{
    if (initialized_)
        return;
    initialized_ = true;

    QFile file;
    if (open_regular(file, brand_file, QIODevice::ReadOnly | QIODevice::Text)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error == QJsonParseError::NoError && doc.isObject()) {
            const QJsonObject brand = doc.object();
            // A valid brand object replaces all the defaults, not just those it names: a missing
            // key yields an empty text, and for the two ids that becomes 0.
            short_name_ = parse_brand_field(QStringLiteral("short_name"), brand);
            long_name_ = parse_brand_field(QStringLiteral("long_name"), brand);
            manufacturer_ = parse_brand_field(QStringLiteral("manufacturer"), brand);
            model_ = parse_brand_field(QStringLiteral("model"), brand);
            oem_id_ = to_identifier(parse_brand_field(QStringLiteral("oem_id"), brand));
            manufacturer_id_ =
                to_identifier(parse_brand_field(QStringLiteral("manufacturer_id"), brand));
            modules_ = parse_brand_field(QStringLiteral("modules"), brand);
        }
    }

    {
        // The members are filled in directly here, so the lock has to span the queries as well.
        std::lock_guard<std::mutex> guard(network_mutex());
        read_network(ip_address_, broadcast_ip_);
    }

    ifreq ifr;
    mac_address_.clear();
    // Six address bytes become twelve hex digits without separators; the text stays empty when the
    // query fails.
    if (query_interface(SIOCGIFHWADDR, ifr)) {
        unsigned char b[6];
        std::memcpy(b, ifr.ifr_hwaddr.sa_data, 6);
        char text[13];
        std::snprintf(text, sizeof text, "%.2x%.2x%.2x%.2x%.2x%.2x", b[0], b[1], b[2], b[3], b[4], b[5]);
        mac_address_ = text;
    }
}

// No lock is taken here: refresh_network() leaves these fields alone, and initialize() must have
// finished before other threads read them.
std::string device::short_name() { return short_name_; }
std::string device::long_name() { return long_name_; }
std::string device::manufacturer() { return manufacturer_; }
std::string device::model() { return model_; }
std::string device::modules() { return modules_; }
std::string device::ip_address()
{
    // The guard lives until the returned copy is made, so a reader cannot see a string that
    // refresh_network() is replacing.
    std::lock_guard<std::mutex> guard(network_mutex());
    return ip_address_;
}
std::string device::broadcast_ip()
{
    std::lock_guard<std::mutex> guard(network_mutex());
    return broadcast_ip_;
}
std::string device::mac_address() { return mac_address_; }
std::uint16_t device::oem_id() { return oem_id_; }
std::uint16_t device::manufacturer_id() { return manufacturer_id_; }

void read_first_line(const std::string& path, std::string& text)
{
    read_line(path, text);
}

QString read_serial_number()
{
    // read_first_line reports no failure, so whatever stands in serial after the call is taken as
    // the number; "0" is the value it starts from.
    std::string serial = "0";
    read_first_line(serial_file, serial);
    return QString::fromUtf8(serial.data(), static_cast<int>(serial.size()));
}

} // namespace corvid
