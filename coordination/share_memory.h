// Finds and attaches the shared upgrade memory placed by the device's producer.
#pragma once

#include <cstddef>

// Attaches the segment with key 0x1079B or, when there is none, 0xA130;
// null when neither exists or the attach fails. When segment_size is given it
// receives the segment's size in bytes (0 when it could not be read), which
// bounds the ROM pack that starts at offset 8.
void* get_share_memory(size_t* segment_size = nullptr);
