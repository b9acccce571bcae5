# Built-in Art-Net identity codes of the device, shared by the device library and the
# server's default brand file. 0x7FF0 lies in the ESTA range kept for prototypes and
# 0x00FF is the Art-Net "unknown OEM" code, so neither claims a real vendor.
set(VOMIRA_OEM_ID 255 CACHE STRING "Built-in Art-Net OEM code (16 bit)")
set(VOMIRA_MANUFACTURER_ID 32752 CACHE STRING "Built-in ESTA manufacturer code (16 bit)")
add_library(vomira_device_ids INTERFACE)
target_compile_definitions(vomira_device_ids INTERFACE
  VOMIRA_OEM_ID=${VOMIRA_OEM_ID} VOMIRA_MANUFACTURER_ID=${VOMIRA_MANUFACTURER_ID})
