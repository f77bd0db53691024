/*
 * Holds one fixed table of query-parameter names and hands out a reference to it.
 */
#include "core/TrackingParameters.h"

namespace ovelix {

const std::vector<std::string>& TrackingParameters::all()
{
    // Built on the first call, once even with several threads, and kept until the program ends, so
    // the reference stays valid. WebExtensionConfig copies the table and compares such copies in
    // order, so adding, removing or reordering a name makes a configuration stored earlier unequal
    // to a new one built from the same settings.
    static const std::vector<std::string> names = {
        "utm_source",      "utm_medium",   "utm_campaign",  "utm_term",        "utm_content",
        "utm_id",          "utm_name",     "utm_reader",    "utm_referrer",    "utm_social",
        "utm_social-type", "utm_brand",    "utm_pubreferrer", "fbclid",        "gclid",
        "gclsrc",          "dclid",        "gbraid",        "wbraid",          "msclkid",
        "twclid",          "ttclid",       "li_fat_id",     "igshid",          "igsh",
        "mc_cid",          "mc_eid",       "_hsenc",        "_hsmi",           "__hssc",
        "__hstc",          "__hsfp",       "hsCtaTracking", "mkt_tok",         "oly_anon_id",
        "oly_enc_id",      "vero_id",      "vero_conv",     "yclid",           "ysclid",
        "_openstat",       "wickedid",     "s_cid",         "rb_clickid",      "srsltid",
        "si_cid",          "_branch_match_id", "epik",      "pk_campaign",     "pk_kwd",
        "pk_source",       "pk_medium",    "piwik_campaign", "piwik_kwd",      "mtm_campaign",
        "mtm_source",      "mtm_medium",   "mtm_keyword",   "mtm_content",     "mtm_cid",
        "ml_subscriber",   "ml_subscriber_hash",
    };
    return names;
}

} // namespace ovelix
