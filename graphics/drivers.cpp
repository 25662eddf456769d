// The device drivers linked into the programs.
#include "graphics/graphics.h"

const graphics_driver cga_driver = {"KVGRDRV", DRIVER_VERSION, "CGA", {ADAPTER_CGA, ADAPTER_MCGA, 0, 0}};
const graphics_driver herc_driver = {"KVGRDRV", DRIVER_VERSION, "HERC", {ADAPTER_HERC, 0, 0, 0}};
const graphics_driver egavga_driver = {"KVGRDRV", DRIVER_VERSION, "EGAVGA", {ADAPTER_EGA, ADAPTER_VGA, 0, 0}};
