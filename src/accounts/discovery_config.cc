/*
 * Builds the discovery tables once as an immutable object and answers lookups of authentication
 * service ids by IMAP host. The lookup takes its configuration as a parameter rather than reaching
 * for the built-in one, so it works the same on a table handed in by a test. The rows are plain
 * data that nothing here checks, so their spelling has to suit the exact comparisons made on them.
 */
#include "accounts/discovery_config.h"

#include "core/ascii.h"

namespace corvane::accounts {

const DiscoveryConfig& builtin_discovery_config() {
  // A function-local static is initialised once even when several threads make the first call
  // together, and the returned reference stays valid while the program runs. Being const, it can
  // be read without a lock.
  static const DiscoveryConfig config = [] {
    DiscoveryConfig c;
    c.resolver_host = "cloudflare-dns.com";
    c.hosted_jmap = HostedJmapProvider{
        {"fastmail.com", "fastmail.fm", "fastmail.net", "fastmail.org", "fastmail.de",
         "messagingengine.com"},
        "https://api.fastmail.com/jmap/session",
        "imap.fastmail.com",
        "smtp.fastmail.com",
        "https://caldav.fastmail.com/",
        "https://carddav.fastmail.com/",
        "fmu1-"};
    const std::string same_as_ionos = "Direkte Anmeldung mit E-Mail-Adresse und Postfach-Passwort.";
    const std::string full_support = "Volle IMAP, SMTP, CalDAV und CardDAV Unterstützung.";
    // Rows are filled by position in the field order of ProviderPreset, so two swapped strings
    // still compile. In each row port 465 goes with "tls" and 587 with "starttls"; change the two
    // together.
    c.providers = {
        {{"gmail.com", "googlemail.com"}, "Google Mail (IMAP/SMTP)", "imap.gmail.com", 993,
         "smtp.gmail.com", 465, "tls",
         "Google App-Passwort erforderlich (2FA aktivieren -> App-Passwort erstellen).",
         std::nullopt, std::nullopt},
        {{"outlook.com", "hotmail.com", "live.com", "msn.com", "outlook.de"},
         "Microsoft Outlook / M365", "outlook.office365.com", 993, "smtp.office365.com", 587,
         "starttls", "IMAP/SMTP muss im Postfach aktiviert sein (App-Passwort empfohlen).",
         std::nullopt, std::nullopt},
        {{"icloud.com", "me.com", "mac.com"}, "Apple iCloud Mail", "imap.mail.me.com", 993,
         "smtp.mail.me.com", 587, "starttls",
         "Apple anwendungsspezifisches Passwort erforderlich (appleid.apple.com).",
         "https://caldav.icloud.com", "https://contacts.icloud.com"},
        {{"ionos.de", "online.de", "1und1.de"}, "IONOS / 1&1 Mail", "imap.ionos.de", 993,
         "smtp.ionos.de", 465, "tls", same_as_ionos, "https://dav.ionos.de",
         "https://dav.ionos.de"},
        {{"strato.de"}, "STRATO Mail", "imap.strato.de", 993, "smtp.strato.de", 465, "tls",
         same_as_ionos, std::nullopt, std::nullopt},
        {{"t-online.de", "magenta.de"}, "Telekom / T-Online", "secureimap.t-online.de", 993,
         "securesmtp.t-online.de", 465, "tls",
         "Separates E-Mail-Passwort aus dem Telekom E-Mail-Center verwenden.",
         "https://spica.t-online.de/spica-calendar/caldav/",
         "https://spica.t-online.de/spica-contacts/carddav/"},
        {{"gmx.de", "gmx.net", "gmx.at", "gmx.ch"}, "GMX Mail", "imap.gmx.net", 993,
         "mail.gmx.net", 587, "starttls",
         "IMAP/POP3-Abruf in den GMX-Einstellungen einmalig aktivieren.",
         "https://caldav.gmx.net/begenda/dav/", "https://carddav.gmx.net/CardDavProxy/"},
        {{"web.de"}, "web.de Mail", "imap.web.de", 993, "smtp.web.de", 587, "starttls",
         "IMAP/POP3-Abruf in den WEB.DE-Einstellungen einmalig aktivieren.",
         "https://caldav.web.de/begenda/dav/", "https://carddav.web.de/CardDavProxy/"},
        {{"mailbox.org"}, "mailbox.org", "imap.mailbox.org", 993, "smtp.mailbox.org", 465, "tls",
         full_support, "https://dav.mailbox.org/caldav/", "https://dav.mailbox.org/carddav/"},
        {{"posteo.de", "posteo.net", "posteo.eu"}, "Posteo", "posteo.de", 993, "posteo.de", 465,
         "tls", full_support, "https://posteo.de:8443/", "https://posteo.de:8843/"},
    };
    // Keys must be lower case without a trailing dot, since the lookup normalises only its
    // argument.
    c.authserv_ids = {{"imap.gmail.com", {"mx.google.com"}}};
    return c;
  }();
  return config;
}

std::vector<std::string> known_authserv_ids(const DiscoveryConfig& config, std::string_view imap_host) {
  // "IMAP.Gmail.com." becomes "imap.gmail.com" and so finds {"mx.google.com"}. The loop drops
  // repeated dots too, and its empty check keeps back() off an empty string.
  std::string host = ascii::lower(imap_host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (const auto& [known_host, ids] : config.authserv_ids) {
    if (known_host == host) return ids;
  }
  // An unlisted host such as "imap.gmx.net" is a normal case, not an error.
  return {};
}

}  // namespace corvane::accounts
