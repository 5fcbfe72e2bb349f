// Finds and attaches the shared upgrade memory placed by the device's producer.
#pragma once

void* get_share_memory();
