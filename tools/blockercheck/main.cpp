// blockercheck FILE
//
// Compiles one content-blocker rule file with WebKitGTK's content-filter store
// (WebKitUserContentFilterStore) in a temporary folder and prints
//   accepted N    WebKit compiled the file; N of its rules took effect
//   error: TEXT   WebKit refused the file, with WebKit's own message
// Exit status 0 when accepted, 1 when refused, 2 for a usage or file error.
//
// The store compiles without any web view, so GTK is never initialised and no
// display is needed.

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Compilation {
    GMainLoop* loop = nullptr;
    WebKitUserContentFilter* filter = nullptr;
    std::string error;
};

void saved(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* compilation = static_cast<Compilation*>(data);
    GError* error = nullptr;
    compilation->filter
        = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
    if (!compilation->filter)
        compilation->error = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    g_main_loop_quit(compilation->loop);
}

// The code points of UTF-8 text; malformed bytes are taken one by one.
std::u32string decode(const std::string& text)
{
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (length == 1 || i + length > text.size()) {
            out.push_back(b);
            ++i;
            continue;
        }
        char32_t c = b & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += length;
    }
    return out;
}

// The forms in which WebKit may store a text: one byte per character when
// every character fits in a byte, else UTF-16; and the UTF-8 text itself.
std::vector<std::string> storedForms(const std::string& text)
{
    const std::u32string points = decode(text);
    std::string narrow;
    std::string wide;
    bool fitsInBytes = true;
    for (const char32_t c : points) {
        fitsInBytes = fitsInBytes && c <= 0xFF;
        narrow.push_back(static_cast<char>(c & 0xFF));
        const auto unit = [&wide](char32_t u) {
            wide.push_back(static_cast<char>(u & 0xFF));
            wide.push_back(static_cast<char>((u >> 8) & 0xFF));
        };
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    std::vector<std::string> forms { text };
    if (fitsInBytes && narrow != text)
        forms.push_back(narrow);
    if (!fitsInBytes)
        forms.push_back(wide);
    return forms;
}

bool containsAny(const std::string& haystack, const std::vector<std::string>& needles)
{
    for (const std::string& needle : needles) {
        if (haystack.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// WebKit leaves out, without an error, hiding rules whose selector its CSS
// parser refuses. The compiled file holds a copy of the source and then the
// actions it kept, each hiding action with its selector: a selector missing
// from what follows the source marks a rule WebKit left out.
long long skippedHidingRules(const nlohmann::json& rules, const std::string& source, std::string compiled)
{
    for (const std::string& form : storedForms(source)) {
        if (const std::size_t at = compiled.find(form); at != std::string::npos) {
            compiled.erase(at, form.size());
            break;
        }
    }
    long long skipped = 0;
    for (const nlohmann::json& rule : rules) {
        if (!rule.is_object() || !rule.contains("action") || !rule["action"].is_object())
            continue;
        const nlohmann::json& action = rule["action"];
        if (action.value("type", "") != "css-display-none" || !action.contains("selector")
            || !action["selector"].is_string())
            continue;
        if (!containsAny(compiled, storedForms(action["selector"].get<std::string>())))
            ++skipped;
    }
    return skipped;
}

std::string readFile(const std::filesystem::path& path, bool& ok)
{
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: blockercheck FILE\n";
        return 2;
    }
    bool ok = false;
    const std::string text = readFile(argv[1], ok);
    if (!ok) {
        std::cerr << "blockercheck: cannot read " << argv[1] << "\n";
        return 2;
    }

    std::string folderTemplate = (std::filesystem::temp_directory_path() / "blockercheck-XXXXXX").string();
    const char* folder = mkdtemp(folderTemplate.data());
    if (!folder) {
        std::perror("blockercheck: temporary folder");
        return 2;
    }

    // WebKit compiles into a file of the temporary folder and moves it into
    // the store only once the file is accepted: a refused file's compile
    // stayed behind in the system's temporary folder. Both live in this
    // run's own folder, so nothing is left after it.
    const std::filesystem::path storeFolder = std::filesystem::path(folder) / "store";
    const std::filesystem::path scratchFolder = std::filesystem::path(folder) / "tmp";
    std::error_code made;
    if (!std::filesystem::create_directory(storeFolder, made) || !std::filesystem::create_directory(scratchFolder, made)) {
        std::cerr << "blockercheck: temporary folder: " << made.message() << "\n";
        std::filesystem::remove_all(folder, made);
        return 2;
    }
    setenv("TMPDIR", scratchFolder.c_str(), 1);

    Compilation compilation;
    compilation.loop = g_main_loop_new(nullptr, FALSE);
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(storeFolder.c_str());
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    webkit_user_content_filter_store_save(store, "check", bytes, nullptr, saved, &compilation);
    g_main_loop_run(compilation.loop);

    int status = 0;
    if (compilation.filter) {
        // WebKit refused nothing; count what the file holds and what of it
        // WebKit kept.
        const nlohmann::json rules = nlohmann::json::parse(text, nullptr, false);
        std::string compiled;
        for (const auto& entry : std::filesystem::directory_iterator(storeFolder)) {
            bool read = false;
            compiled += readFile(entry.path(), read);
        }
        const long long total = rules.is_array() ? static_cast<long long>(rules.size()) : 0;
        std::cout << "accepted " << total - skippedHidingRules(rules, text, compiled) << "\n";
        webkit_user_content_filter_unref(compilation.filter);
    } else {
        std::cout << "error: " << compilation.error << "\n";
        status = 1;
    }

    g_bytes_unref(bytes);
    g_object_unref(store);
    g_main_loop_unref(compilation.loop);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
