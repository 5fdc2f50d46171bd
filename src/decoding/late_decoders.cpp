// The decoding program's stand-ins for the decoders it loads late: HEIF and
// AVIF (libheif, libavif), JPEG XL (libjxl), camera raw (LibRaw) and SVG
// (librsvg). With the encoders, codecs and toolkits they bring, their
// libraries cost the program most of its start, which competes with the
// viewer's own, and loaded they hold 20 MB more of memory. The fork server
// loads them from a module when it is first asked for a process that has
// them: a process forked without them says so for a file that needs them, and
// the viewer asks for one that has them.
// The module is beside the program, in a build as installed. Single-threaded,
// as the program is.
#include "decoding/late_decoders.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {
bool tried = false;
const Late_Decoders *late = nullptr;
std::string failure = "the decoder is not loaded";

std::string module_path(const std::string &folder, const std::string &program) {
    return folder + "/" + program + "-late.so";
}

int running_threads() {
    int count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// The fonts' warm-up has pango start threads of its own (fontconfig's start,
// each sort of the font list); they end soon after. The fork server forks only
// once they have: a process forked while one runs could inherit a lock it
// held, and ThreadSanitizer refuses to start threads in one. A sanitizer's
// runtime starts a thread of its own with a program's first and keeps it, so
// one thread is made and joined before the count is taken.
struct Threads_Settled {
    int before = 0;
    Threads_Settled() {
        std::thread([] {}).join();
        before = running_threads();
    }
    ~Threads_Settled() {
        for (int waited_ms = 0; waited_ms < 2000 && running_threads() > before; ++waited_ms) usleep(1000);
    }
};

template <typename Call>
bool with_late(std::string &reason, Call call) {
    if (late) return call(*late);
    reason = failure;
    return false;
}
}  // namespace

bool load_late_decoders() {
    if (tried) return late != nullptr;
    tried = true;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        failure = "the decoder's module cannot be found";
        return false;
    }
    std::string folder = path.substr(0, slash), program = path.substr(slash + 1);
    Threads_Settled settled;
    void *module = nullptr;
    std::string candidate = module_path(folder, program);
    if (access(candidate.c_str(), R_OK) == 0) {
        module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char *why = dlerror();
            failure = std::string("the decoder's module does not load: ") + (why ? why : "unknown");
            return false;
        }
    }
    auto entry = module ? reinterpret_cast<const Late_Decoders *(*)()>(dlsym(module, LATE_DECODERS_ENTRY)) : nullptr;
    if (!entry) {
        failure = module ? "the decoder's module is not ours" : "the decoder's module is missing";
        return false;
    }
    late = entry();
    late->load_plugins();
    return true;
}

bool late_decoders_untried() { return !tried; }

// Nothing to load before the first fork: the module brings the plugins.
void load_decoder_plugins() {}

bool decode_heif(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    return with_late(reason,
                     [&](const Late_Decoders &d) { return d.decode_heif(decoded, bytes, size, at_least, reason); });
}

bool decode_jxl(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    return with_late(reason,
                     [&](const Late_Decoders &d) { return d.decode_jxl(decoded, bytes, size, at_least, reason); });
}

bool decode_avif_sequence(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    return with_late(reason,
                     [&](const Late_Decoders &d) { return d.decode_avif_sequence(decoded, bytes, size, at_least, reason); });
}

bool decode_raw(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    return with_late(reason, [&](const Late_Decoders &d) { return d.decode_raw(decoded, bytes, size, at_least, reason); });
}

bool decode_svg(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    return with_late(reason, [&](const Late_Decoders &d) { return d.decode_svg(decoded, bytes, size, at_least, reason); });
}

bool decode_svg_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason) {
    return with_late(reason,
                     [&](const Late_Decoders &d) { return d.decode_svg_region(decoded, bytes, size, region, reason); });
}

void prepare_svg_decoder() {}

bool open_avif_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason) {
    return with_late(reason, [&](const Late_Decoders &d) { return d.open_avif_frames(decoder, bytes, size, reason); });
}
