// Prints every device identity value, one "key=value" line each.
#include <corvid/device_info.h>

#include <cstdio>

int main()
{
    // Runs ahead of the getters, so each value printed below is read after initialisation.
    corvid::device::initialize();
    std::printf("short_name=%s\n", corvid::device::short_name().c_str());
    std::printf("long_name=%s\n", corvid::device::long_name().c_str());
    std::printf("manufacturer=%s\n", corvid::device::manufacturer().c_str());
    std::printf("model=%s\n", corvid::device::model().c_str());
    // The cast makes the argument match %u whatever integer type the getter returns, since printf
    // cannot check or convert its variable arguments. The next line needs it for the same reason.
    std::printf("oem_id=%u\n", static_cast<unsigned>(corvid::device::oem_id()));
    std::printf("manufacturer_id=%u\n", static_cast<unsigned>(corvid::device::manufacturer_id()));
    std::printf("modules=%s\n", corvid::device::modules().c_str());
    std::printf("ip_address=%s\n", corvid::device::ip_address().c_str());
    std::printf("broadcast_ip=%s\n", corvid::device::broadcast_ip().c_str());
    std::printf("mac_address=%s\n", corvid::device::mac_address().c_str());
    return 0;
}
