/*
 * Fills one table of libzip function pointers at run time through dlopen and dlsym, so callers go
 * through the same table whether or not the library is there. zip_api starts from the local
 * fallbacks and, on its first call, lets load look up the symbols in a separate table. That table
 * replaces the fallbacks when each lookup succeeded; otherwise the fallbacks stay, and they report
 * failure through libzip's own types and return values.
 */
#include "common/zip_api.hpp"

#include <dlfcn.h>

#include <mutex>

#ifndef ORVIK_LIBZIP_SONAME
#error "ORVIK_LIBZIP_SONAME must name the libzip the program is built against"
#endif

namespace orvik {

namespace {

// Stand-ins while libzip cannot be loaded: no archive is ever opened, so the calls that take one
// are never reached; they answer as a failed call would.
zip_error_t* missing_error() {
  // One static object is handed out for the life of the process, so the pointer stays valid and
  // the caller has nothing to release.
  static zip_error_t e{ZIP_ER_INTERNAL, 0, nullptr};
  return &e;
}
void set_missing(zip_error_t* e) {
  if (e) *e = zip_error_t{ZIP_ER_INTERNAL, 0, nullptr};
}
zip_t* no_open(const char*, int, int* error) {
  if (error) *error = ZIP_ER_INTERNAL;
  return nullptr;
}
zip_t* no_fdopen(int, int, int* error) {
  if (error) *error = ZIP_ER_INTERNAL;
  return nullptr;
}
zip_source_t* no_source_buffer_create(const void*, zip_uint64_t, int, zip_error_t* error) {
  set_missing(error);
  return nullptr;
}
zip_t* no_open_from_source(zip_source_t*, int, zip_error_t* error) {
  set_missing(error);
  return nullptr;
}
void no_source_free(zip_source_t*) {}
void no_discard(zip_t*) {}
zip_error_t* no_get_error(zip_t*) { return missing_error(); }
const char* no_strerror(zip_t*) { return kZipMissing; }
void no_error_init(zip_error_t* e) { set_missing(e); }
void no_error_init_with_code(zip_error_t* e, int) { set_missing(e); }
void no_error_fini(zip_error_t*) {}
const char* no_error_strerror(zip_error_t*) { return kZipMissing; }
zip_int64_t no_get_num_entries(zip_t*, zip_flags_t) { return -1; }
zip_int64_t no_name_locate(zip_t*, const char*, zip_flags_t) { return -1; }
void no_stat_init(zip_stat_t* st) { *st = zip_stat_t{}; }
int no_stat_index(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*) { return -1; }
int no_file_get_external_attributes(zip_t*, zip_uint64_t, zip_flags_t, zip_uint8_t*, zip_uint32_t*) { return -1; }
const zip_uint8_t* no_file_extra_field_get_by_id(zip_t*, zip_uint64_t, zip_uint16_t, zip_uint16_t, zip_uint16_t*,
                                                 zip_flags_t) {
  return nullptr;
}
zip_file_t* no_fopen_index(zip_t*, zip_uint64_t, zip_flags_t) { return nullptr; }
zip_int64_t no_fread(zip_file_t*, void*, zip_uint64_t) { return -1; }
int no_fclose(zip_file_t*) { return 0; }
zip_error_t* no_file_get_error(zip_file_t*) { return missing_error(); }
const char* no_file_strerror(zip_file_t*) { return kZipMissing; }

// Initialised by position, so the order must follow the members of ZipApi. The compiler catches a
// swap of differing signatures, but error_init and error_fini share one, and exchanging those two
// would still compile.
constexpr ZipApi kMissing{no_open, no_fdopen, no_source_buffer_create, no_open_from_source, no_source_free,
                          no_discard, no_get_error, no_strerror, no_error_init, no_error_init_with_code,
                          no_error_fini, no_error_strerror, no_get_num_entries, no_name_locate, no_stat_init,
                          no_stat_index, no_file_get_external_attributes, no_file_extra_field_get_by_id,
                          no_fopen_index, no_fread, no_fclose, no_file_get_error, no_file_strerror};

// Returns true when the whole table was filled. RTLD_NOW binds the library's own references here,
// so a broken dependency shows as a failed dlopen and not in the middle of a later call.
bool load(ZipApi& api) {
  // The soname the program is built against; kept open for the process's life.
  void* h = ::dlopen(ORVIK_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  bool all = true;
  // F is deduced from the member passed in, so the cast follows the type declared in ZipApi. One
  // null symbol turns `all` false for good, though the remaining lookups still run.
  auto sym = [&]<typename F>(F& into, const char* name) {
    into = reinterpret_cast<F>(::dlsym(h, name));
    all = all && into;
  };
  sym(api.open, "zip_open");
  sym(api.fdopen, "zip_fdopen");
  sym(api.source_buffer_create, "zip_source_buffer_create");
  sym(api.open_from_source, "zip_open_from_source");
  sym(api.source_free, "zip_source_free");
  sym(api.discard, "zip_discard");
  sym(api.get_error, "zip_get_error");
  sym(api.strerror, "zip_strerror");
  sym(api.error_init, "zip_error_init");
  sym(api.error_init_with_code, "zip_error_init_with_code");
  sym(api.error_fini, "zip_error_fini");
  sym(api.error_strerror, "zip_error_strerror");
  sym(api.get_num_entries, "zip_get_num_entries");
  sym(api.name_locate, "zip_name_locate");
  sym(api.stat_init, "zip_stat_init");
  sym(api.stat_index, "zip_stat_index");
  sym(api.file_get_external_attributes, "zip_file_get_external_attributes");
  sym(api.file_extra_field_get_by_id, "zip_file_extra_field_get_by_id");
  sym(api.fopen_index, "zip_fopen_index");
  sym(api.fread, "zip_fread");
  sym(api.fclose, "zip_fclose");
  sym(api.file_get_error, "zip_file_get_error");
  sym(api.file_strerror, "zip_file_strerror");
  return all;
}

}  // namespace

const ZipApi& zip_api() {
  static ZipApi api = kMissing;
  static std::once_flag once;
  // Threads arriving during the load wait here. A failed load also counts as done, so it is not
  // tried again in this process.
  std::call_once(once, [] {
    // Loaded into a separate table so that a library lacking one symbol cannot leave a mix of real
    // and null pointers in `api`.
    ZipApi loaded{};
    if (load(loaded)) api = loaded;
  });
  return api;
}

}  // namespace orvik
