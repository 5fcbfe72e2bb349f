// Inspect's output: the descrambled header, the partition table, each rule's
// verdict and the result code the device would log, as text or JSON.
#pragma once

#include <string>

#include "tools/rompack/pack.h"

namespace rompack_tool {

std::string render_text(const PackView& view, const std::string& name);
std::string render_json(const PackView& view, const std::string& name);

// "UPD_MSG_ROM_CHECKSUM_ERR" for -97; "OK" for 0.
std::string result_name(int code);

}  // namespace rompack_tool
