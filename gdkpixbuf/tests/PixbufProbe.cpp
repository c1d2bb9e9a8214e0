// PixbufProbe.cpp - gdk-pixbuf's side of pixbuf_test.py: loads and saves through whatever
// module cache GDK_PIXBUF_MODULE_FILE names, and reports as one JSON object a line.
//
//   tga_pixbuf_probe decode OUT_DIR FILE...
//       every FILE through gdk_pixbuf_new_from_file ("file") and through a loader of our format
//       fed in chunks of 1, 7 and 4096 bytes and whole ("chunks-1", ..., "whole"); each
//       picture is written to OUT_DIR as a PAM file, each failure reported with its GError;
//       each report names the MIME type gdk-pixbuf takes the file for
//   tga_pixbuf_probe save SOURCE OUT [KEY VALUE]...
//       SOURCE (any format gdk-pixbuf reads) saved as OUT in our format with the options given
//   tga_pixbuf_probe libraries FILE
//       loads FILE, then names the host library and the filter the process has mapped
//
// Built with the project's sanitizers, so that an instrumented module runs under them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "PixbufSupport.h"

using namespace tga_pixbuf;

namespace {

std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

bool WritePam(const std::string& path, const Pixels& p)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P7\nWIDTH " << p.width << "\nHEIGHT " << p.height << "\nDEPTH " << p.channels
        << "\nMAXVAL 255\nTUPLTYPE " << (p.channels == 4 ? "RGB_ALPHA" : "RGB") << "\nENDHDR\n";
    out.write(reinterpret_cast<const char*>(p.rows.data()), static_cast<std::streamsize>(p.rows.size()));
    return static_cast<bool>(out.flush());
}

// The MIME type gdk-pixbuf picks a module by, from the file's name and first bytes.
std::string ContentType(const std::string& file, const Bytes& bytes)
{
    gchar* type = g_content_type_guess(file.c_str(), bytes.data(), std::min<size_t>(bytes.size(), 4096), nullptr);
    gchar* mime = g_content_type_get_mime_type(type);
    std::string result = mime != nullptr ? mime : type;
    g_free(mime);
    g_free(type);
    return result;
}

void Report(const std::string& file, const std::string& way, const Outcome& o, const std::string& pam,
            const std::string& contentType)
{
    std::string line = "{\"file\": " + Json(file) + ", \"way\": " + Json(way) +
                       ", \"content_type\": " + Json(contentType);
    if (o.Failed())
        line += ", \"ok\": false, \"domain\": " + Json(o.domain ? g_quark_to_string(o.domain) : "") +
                ", \"code\": " + std::to_string(o.code) + ", \"message\": " + Json(o.message);
    else
        line += ", \"ok\": true, \"width\": " + std::to_string(o.pixels->width) + ", \"height\": " +
                std::to_string(o.pixels->height) + ", \"channels\": " + std::to_string(o.pixels->channels) +
                ", \"pam\": " + Json(pam);
    std::printf("%s}\n", line.c_str());
}

int Decode(const std::string& outDir, const std::vector<std::string>& files)
{
    const struct {
        const char* way;
        size_t chunk;
    } ways[] = {{"chunks-1", 1}, {"chunks-7", 7}, {"chunks-4096", 4096}, {"whole", 0}};
    int index = 0;
    for (const std::string& file : files) {
        const std::string stem = outDir + "/" + std::to_string(index++);
        const Bytes bytes = ReadFile(file);
        const std::string contentType = ContentType(file, bytes);
        auto report = [&](const std::string& way, const Outcome& o) {
            const std::string pam = stem + "." + way + ".pam";
            if (!o.Failed() && !WritePam(pam, *o.pixels)) {
                std::fprintf(stderr, "tga_pixbuf_probe: cannot write %s\n", pam.c_str());
                std::exit(2);
            }
            Report(file, way, o, pam, contentType);
        };
        report("file", LoadFromFile(file));
        for (const auto& w : ways)
            report(w.way, LoadThroughLoader(bytes, Feed{w.chunk, -1, -1}));
    }
    return 0;
}

int Save(const std::string& source, const std::string& out, const std::vector<std::string>& options)
{
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(source.c_str(), &error);
    if (pixbuf == nullptr) {
        std::fprintf(stderr, "tga_pixbuf_probe: %s: %s\n", source.c_str(), error->message);
        g_error_free(error);
        return 2;
    }
    SaveOptions given(options);
    const bool ok = gdk_pixbuf_savev(pixbuf, out.c_str(), kFormat, given.keys.data(), given.values.data(), &error);
    std::string line = "{\"file\": " + Json(out) + ", \"ok\": " + (ok ? "true" : "false") +
                       ", \"channels\": " + std::to_string(gdk_pixbuf_get_n_channels(pixbuf));
    if (!ok)
        line += ", \"domain\": " + Json(g_quark_to_string(error->domain)) + ", \"code\": " +
                std::to_string(error->code) + ", \"message\": " + Json(error->message);
    std::printf("%s}\n", line.c_str());
    g_clear_error(&error);
    g_object_unref(pixbuf);
    return 0;
}

int Libraries(const std::string& file)
{
    const Outcome o = LoadFromFile(file);
    std::set<std::string> mapped;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        for (const char* name : {"libtgahost.so", "libtgafilter.so", "libimgkernel.so", "libpixbufloader-tgafilter"})
            if (path.find(name) != std::string::npos)
                mapped.insert(path);
    }
    std::string list;
    for (const std::string& path : mapped)
        list += (list.empty() ? "" : ", ") + Json(path);
    std::printf("{\"ok\": %s, \"message\": %s, \"libraries\": [%s]}\n", o.Failed() ? "false" : "true",
                Json(o.message).c_str(), list.c_str());
    return 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: tga_pixbuf_probe decode OUT_DIR FILE...\n"
                         "       tga_pixbuf_probe save SOURCE OUT [KEY VALUE]...\n"
                         "       tga_pixbuf_probe libraries FILE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "decode")
        return Decode(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() >= 3 && args[0] == "save" && args.size() % 2 == 1)
        return Save(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    if (args.size() == 2 && args[0] == "libraries")
        return Libraries(args[1]);
    return Usage();
}
