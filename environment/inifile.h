// Profile file reader: one value by section and key from a "[section]" /
// "key = value" text file. Every call reads the file afresh; nothing is cached.
#pragma once

// Working buffer of one read: the file's first 163839 characters and a NUL.
inline constexpr int kIniBufferSize = 163840;

int read_profile_string(const char* section, const char* key, char* value, int size,
                        const char* default_value, const char* file);
// read_profile_string on a text already loaded (NUL-terminated, as
// load_ini_file leaves it): for a caller that looks up many keys of one file
// and reads it once. A null text reads as a file not found.
int profile_string_from_text(const char* section, const char* key, char* value, int size,
                             const char* default_value, const char* text);
// buffer must hold kIniBufferSize bytes.
int load_ini_file(const char* file, char* buffer, int* length_out);
int parse_file(const char* section, const char* key, const char* buffer, int* section_start,
               int* section_end, int* key_start, int* key_end, int* value_start, int* value_end);
char* str_trim(char* text);
char* str_left(char* dest, const char* src, int count);

int newline(char c);
int end_of_string(char c);
int left_barce(char c);
int isright_brace(char c);
