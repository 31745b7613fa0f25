#pragma once
// libzip, loaded the first time the program opens a ZIP archive (a book or an update package).
// Linked, it would bring libcrypto and libbz2 along into every start of the application, also
// when no archive is read. Callers use these entry points in place of the zip_* functions; when
// the library cannot be loaded, the opening calls (`open`, `fdopen`, `source_buffer_create`)
// answer null with an error whose text, from `error_strerror`, says so, and nothing else is ever
// reached, as no archive exists.
#include <zip.h>

namespace orvik {

struct ZipApi {
  zip_t* (*open)(const char* path, int flags, int* error);
  zip_t* (*fdopen)(int fd, int flags, int* error);
  zip_source_t* (*source_buffer_create)(const void* data, zip_uint64_t len, int freep, zip_error_t* error);
  zip_t* (*open_from_source)(zip_source_t* source, int flags, zip_error_t* error);
  void (*source_free)(zip_source_t*);
  void (*discard)(zip_t*);
  zip_error_t* (*get_error)(zip_t*);
  const char* (*strerror)(zip_t*);
  void (*error_init)(zip_error_t*);
  void (*error_init_with_code)(zip_error_t*, int code);
  void (*error_fini)(zip_error_t*);
  const char* (*error_strerror)(zip_error_t*);
  zip_int64_t (*get_num_entries)(zip_t*, zip_flags_t);
  zip_int64_t (*name_locate)(zip_t*, const char* name, zip_flags_t);
  void (*stat_init)(zip_stat_t*);
  int (*stat_index)(zip_t*, zip_uint64_t index, zip_flags_t, zip_stat_t*);
  int (*file_get_external_attributes)(zip_t*, zip_uint64_t index, zip_flags_t, zip_uint8_t* opsys,
                                      zip_uint32_t* attributes);
  const zip_uint8_t* (*file_extra_field_get_by_id)(zip_t*, zip_uint64_t index, zip_uint16_t id, zip_uint16_t id_index,
                                                   zip_uint16_t* length, zip_flags_t);
  zip_file_t* (*fopen_index)(zip_t*, zip_uint64_t index, zip_flags_t);
  zip_int64_t (*fread)(zip_file_t*, void* buf, zip_uint64_t len);
  int (*fclose)(zip_file_t*);
  zip_error_t* (*file_get_error)(zip_file_t*);
  const char* (*file_strerror)(zip_file_t*);
};

// The entry points, loaded once (thread-safe).
const ZipApi& zip_api();

// What the error text says while the library cannot be loaded.
inline constexpr const char* kZipMissing = "the ZIP library (libzip) cannot be loaded";

}  // namespace orvik
