// A small fixture of lists and the five blocker files it must give, byte for
// byte. Set OVELIX_UPDATE_GOLDEN=1 to rewrite the expected files after a
// deliberate change, then review the difference.

#include "core/compiler/FilterListText.h"
#include "core/compiler/SafariConverter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace ovelix;

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(OVELIX_SOURCE_DIR) / "tests/core/compiler/data/converter";

// A missing file gives an empty string and no error: the stream fails to open and the iterators
// are equal at once. A lost expected file therefore shows up as a mismatch against empty text.
// Binary mode leaves line ends alone.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Passes on the parsed rules alone; lines the parser skipped do not reach the converter.
ConverterSource fixture(BlockerSlot slot, const char* name, bool blockDocuments)
{
    return { slot, FilterListText::parse(readFile(kFixtures / name)).rules, blockDocuments };
}

} // namespace

TEST(ConverterGolden, FixtureListsGiveTheExpectedFiles)
{
    // Four slots get a list here, while the loop below walks every slot, so a slot without a
    // source must still have an entry in the result, or at() throws.
    const std::vector<ConverterSource> sources = {
        fixture(BlockerSlot::ads, "ads.txt", false),
        fixture(BlockerSlot::privacy, "privacy.txt", false),
        fixture(BlockerSlot::security, "security.txt", true),
        fixture(BlockerSlot::annoyances, "annoyances.txt", false),
    };
    ConverterOptions options;
    options.blockThirdPartyCookies = true;
    options.selectorBatchSize = 2;
    options.allowlist = { " Bank.Example ", "not a host" };
    const ConversionResult result = SafariConverter::convert(sources, options);
    EXPECT_EQ(result.unsupported, 3);

    // Only the presence of the variable counts, so a value of 0 rewrites the files as well.
    const bool update = std::getenv("OVELIX_UPDATE_GOLDEN") != nullptr;
    for (const BlockerSlot slot : kAllBlockerSlots) {
        const std::filesystem::path expected = kFixtures / "expected" / blockerSlotFileName(slot);
        const std::string& actual = result.blockers.at(slot).json;
        // The temporary stream closes at the end of this statement, before the comparison reads
        // the file back. An updating run thus compares the text with itself and still fails if the
        // write did not work.
        if (update)
            std::ofstream(expected, std::ios::binary | std::ios::trunc) << actual;
        EXPECT_EQ(actual, readFile(expected)) << expected;
    }
}
