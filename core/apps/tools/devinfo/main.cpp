// devinfo: prints one item of the device identity per run, for scripts.
#include <corvid/device_info.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

// One row of the option table: the exact argument, its help text and the function that does the
// printing. An action answers false on failure, which main turns into exit status 1.
struct ArgDesc
{
    std::string name;
    std::string help;
    std::function<bool()> action;
};

std::string app_name = "devinfo";

// Declared ahead because arg_descs stores this function while its body walks arg_descs.
bool print_usage();

bool print_text(const std::string& value)
{
    std::cout << value << '\n' << std::flush;
    return true;
}

bool print_identifier(std::uint16_t value)
{
    // "0x", four digits and the terminator take 7 bytes, so 8 hold any 16-bit value: 10 prints as
    // 0x000a.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
    return print_text(text);
}

bool print_short_name() { return print_text(corvid::device::short_name()); }
bool print_long_name() { return print_text(corvid::device::long_name()); }
bool print_manufacturer() { return print_text(corvid::device::manufacturer()); }
bool print_model() { return print_text(corvid::device::model()); }
bool print_oem_id() { return print_identifier(corvid::device::oem_id()); }
bool print_manufacturer_id() { return print_identifier(corvid::device::manufacturer_id()); }
bool print_serial_number() { return print_text(corvid::read_serial_number().toUtf8().toStdString()); }
bool print_modules() { return print_text(corvid::device::modules()); }

const std::vector<ArgDesc> arg_descs = {
    {"--help", "Prints help", print_usage},
    {"--short-name", "Prints short name", print_short_name},
    {"--long-name", "Prints long name", print_long_name},
    {"--manufacturer", "Prints manufacturer", print_manufacturer},
    {"--model", "Prints model", print_model},
    {"--oem-id", "Prints oem id", print_oem_id},
    {"--manufacturer-id", "Prints manufacturer id", print_manufacturer_id},
    {"--serial-number", "Prints serial number", print_serial_number},
    {"--modules", "Prints modules", print_modules},
};

// Answers true so that --help ends with status 0; main ignores the answer where it shows the usage
// after a wrong call and returns 1.
bool print_usage()
{
    std::cout << "Usage: " << app_name << " <argument>\n";
    std::cout << "Valid arguments:\n";
    for (const ArgDesc& desc : arg_descs)
        std::cout << desc.name << " (" << desc.help << ")\n";
    std::cout << std::flush;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    // An empty argument vector keeps the fallback name.
    if (argc > 0 && argv[0] && argv[0][0] != '\0')
        app_name = argv[0];

    // Exactly one option per run, which keeps the output to a single item that a script can read
    // whole.
    if (argc != 2) {
        print_usage();
        return 1;
    }

    corvid::device::initialize();

    const std::string option = argv[1];
    for (const ArgDesc& desc : arg_descs) {
        if (desc.name == option) {
            if (!desc.action()) {
                // The failure text shares standard output with the values, so a caller tells them
                // apart by the exit status.
                std::cout << "Failed to print " << option << '\n' << std::flush;
                return 1;
            }
            return 0;
        }
    }
    print_usage();
    return 1;
}
