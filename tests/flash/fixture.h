// What the flash tests share: an in-memory flash behind the seam, a folder for
// its working files, the run flags cleared, the environment table that
// matches the flash's map, and the log lines of a piece of code.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "environment/environment.h"
#include "flash/mtd_layout.h"
#include "nor_flash.h"
#include "recording_ui.h"
#include "support/capture.h"
#include "support/pattern.h"
#include "support/process.h"

namespace flashtest {

inline constexpr uint32_t kCpuBase = 0x90000000;

using testsupport::pattern;

class FlashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        device = nor.device(dir.path.string());
        kernel_support = 0;
        env_mtd_write = 0;
        config_mtd_write = 0;
        upgrader_kernel_only = 0;
        cat_env_config_block_flag = 0;
        saved_blocks_release();
        recorded_progress().clear();
    }
    void TearDown() override { saved_blocks_release(); }

    // The pack carries a flash payload of size bytes for partition id (its
    // burn flag as the check left it).
    void carry(int id, uint32_t size, int flag = 1) {
        Partition_Header& h = headers[header_count];
        h = Partition_Header{};
        h.partition_id = static_cast<uint32_t>(id);
        h.partition_size = size;
        burn_flags[header_count] = flag;
        ++header_count;
    }

    // The table read_env would give for the flash's current map.
    void table_from_map(env_info* table) const {
        for (int i = 0; i < 10; ++i) {
            std::snprintf(table[i].name, sizeof table[i].name, "mtd%d", i);
            table[i].set_region(kCpuBase + nor.layout[static_cast<size_t>(i)].start,
                                kCpuBase + nor.layout[static_cast<size_t>(i)].end);
        }
    }

    // The flash's current map as the layout file's values, "0xSTART,0xEND"
    // in CPU addresses per partition.
    std::array<std::string, 10> layout_values() const {
        std::array<std::string, 10> values;
        for (size_t i = 0; i < values.size(); ++i) {
            char v[32];
            std::snprintf(v, sizeof v, "0x%x,0x%x", kCpuBase + nor.layout[i].start,
                          kCpuBase + nor.layout[i].end);
            values[i] = v;
        }
        return values;
    }

    // Writes /tmp/mtd.conf's stand-in from values (an empty value: no key).
    void write_layout(const std::array<std::string, 10>& values) const {
        std::ofstream out(device->layout_path, std::ios::trunc);
        out << "[mtd]\n";
        for (size_t i = 0; i < values.size(); ++i) {
            if (!values[i].empty()) {
                out << "mtd" << i << " = " << values[i] << "\n";
            }
        }
    }

    template <typename Fn>
    std::string logged(Fn fn) {
        return testsupport::capture_stdout(std::move(fn));
    }

    std::string file(const char* name) const { return (dir.path / name).string(); }

    // The pack's headers as the check left them (for the layout's plan).
    Partition_Header headers[kMaxPartitions] = {};
    int header_count = 0;
    int burn_flags[kMaxPartitions] = {};

    testsupport::TempDir dir{"flash-test"};
    NorFlash nor;
    const Mtd_Device* device = nullptr;
};

inline bool has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

// The log lines of captured output as "lSEVERITY: message" (the module, pid
// and tid left out), and the "[sh] ..." lines of an echoing flash, in order.
inline std::vector<std::string> transcript(const std::string& log) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line.rfind("[sh] ", 0) == 0) {
            lines.push_back(line);
            continue;
        }
        const size_t tid = line.find(",tid");
        const size_t level = tid == std::string::npos ? tid : line.find(",l", tid);
        if (level != std::string::npos) {
            lines.push_back(line.substr(level + 1));
        }
    }
    return lines;
}

}  // namespace flashtest
