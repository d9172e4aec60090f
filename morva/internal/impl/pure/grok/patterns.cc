// The default grok pattern library. Every definition is RE2 syntax without look-around, so each
// compiles on its own (checked by the tests) and matches in linear time.

#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/impl/pure/grok/grok.h"

namespace morva::impl::pure::grok {

// Compiler::New copies these pairs into a map before anything is expanded, so an entry may refer
// to one further down, as MAC does to CISCOMAC. Were a name listed twice, the first entry would
// win, because the copy does not overwrite. An added name also takes precedence over a caller's
// definition of that name, which can change what existing configurations match. The names are not
// checked at run time as the caller's are, so they have to keep to the same characters. The test
// that compiles every entry also pins their number and has to change with the table.
const std::vector<std::pair<std::string_view, std::string_view>>& DefaultPatterns() {
  // RE2 takes the first alternative that lets the whole match succeed, so order matters: MONTHDAY
  // tries its two-digit forms before [1-9], or a bare match on "28" would give "2". Expand reads
  // every "%{" as a reference, even inside a character class, which is why URIPATH keeps its
  // percent sign and braces apart. Fields named inside a definition appear in each expression
  // using it: SYSLOGBASE yields timestamp, logsource, program and pid. In split entries the ")"
  // before the closing quote ends the C++ literal, not a regex group; COMMONAPACHELOG needs the g
  // delimiter because its text contains that very sequence.
  static const std::vector<std::pair<std::string_view, std::string_view>> patterns = {
      // Names, numbers and words.
      {"USERNAME", R"([a-zA-Z0-9._-]+)"},
      {"USER", R"(%{USERNAME})"},
      {"EMAILLOCALPART", R"([a-zA-Z][a-zA-Z0-9_.+=:-]+)"},
      {"EMAILADDRESS", R"(%{EMAILLOCALPART}@%{HOSTNAME})"},
      {"INT", R"((?:[+-]?[0-9]+))"},
      {"BASE10NUM", R"((?:[+-]?(?:[0-9]+(?:\.[0-9]+)?|\.[0-9]+)))"},
      {"NUMBER", R"((?:%{BASE10NUM}))"},
      {"BASE16NUM", R"((?:[+-]?(?:0[xX])?[0-9A-Fa-f]+))"},
      {"BASE16FLOAT",
       R"(\b(?:[+-]?(?:0[xX])?(?:[0-9A-Fa-f]+(?:\.[0-9A-Fa-f]*)?|\.[0-9A-Fa-f]+))\b)"},
      {"POSINT", R"(\b(?:[1-9][0-9]*)\b)"},
      {"NONNEGINT", R"(\b(?:[0-9]+)\b)"},
      {"WORD", R"(\b\w+\b)"},
      {"NOTSPACE", R"(\S+)"},
      {"SPACE", R"(\s*)"},
      {"DATA", R"(.*?)"},
      {"GREEDYDATA", R"(.*)"},
      {"QUOTEDSTRING", R"((?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`(?:[^`\\]|\\.)*`))"},
      {"UUID", R"([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})"},
      // Network addresses.
      {"MAC", R"((?:%{CISCOMAC}|%{WINDOWSMAC}|%{COMMONMAC}))"},
      {"CISCOMAC", R"((?:[A-Fa-f0-9]{4}\.){2}[A-Fa-f0-9]{4})"},
      {"WINDOWSMAC", R"((?:[A-Fa-f0-9]{2}-){5}[A-Fa-f0-9]{2})"},
      {"COMMONMAC", R"((?:[A-Fa-f0-9]{2}:){5}[A-Fa-f0-9]{2})"},
      {"IPV6", R"((?:(?:[0-9A-Fa-f]{1,4}:){6}%{IPV4}|::(?:[fF]{4}(?::0{1,4})?:)?%{IPV4}|)"
               R"((?:[0-9A-Fa-f]{1,4}:){1,4}:%{IPV4}|(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}|)"
               R"((?:[0-9A-Fa-f]{1,4}:){1,6}:[0-9A-Fa-f]{1,4}|)"
               R"((?:[0-9A-Fa-f]{1,4}:){1,5}(?::[0-9A-Fa-f]{1,4}){1,2}|)"
               R"((?:[0-9A-Fa-f]{1,4}:){1,4}(?::[0-9A-Fa-f]{1,4}){1,3}|)"
               R"((?:[0-9A-Fa-f]{1,4}:){1,3}(?::[0-9A-Fa-f]{1,4}){1,4}|)"
               R"((?:[0-9A-Fa-f]{1,4}:){1,2}(?::[0-9A-Fa-f]{1,4}){1,5}|)"
               R"([0-9A-Fa-f]{1,4}:(?::[0-9A-Fa-f]{1,4}){1,6}|)"
               R"([fF][eE]80:(?::[0-9A-Fa-f]{1,4}){0,4}%[0-9A-Za-z]+|)"
               R"(:(?::[0-9A-Fa-f]{1,4}){1,7}|(?:[0-9A-Fa-f]{1,4}:){1,7}:|::))"},
      {"IPV4", R"((?:(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3})"
               R"((?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9]))"},
      {"IP", R"((?:%{IPV6}|%{IPV4}))"},
      {"HOSTNAME",
       R"(\b(?:[0-9A-Za-z][0-9A-Za-z-]{0,62})(?:\.(?:[0-9A-Za-z][0-9A-Za-z-]{0,62}))*(?:\.?|\b))"},
      {"HOST", R"(%{HOSTNAME})"},
      {"IPORHOST", R"((?:%{IP}|%{HOSTNAME}))"},
      {"HOSTPORT", R"(%{IPORHOST}:%{POSINT})"},
      // Paths and URIs.
      {"PATH", R"((?:%{UNIXPATH}|%{WINPATH}))"},
      {"UNIXPATH", R"((?:/[\w_%!$@:.,+~-]*)+)"},
      {"TTY", R"((?:/dev/(?:pts|tty[pq]?)(?:\w+)?/?(?:[0-9]+)))"},
      {"WINPATH", R"((?:[A-Za-z]+:|\\)(?:\\[^\\?*]*)+)"},
      {"URIPROTO", R"([A-Za-z]+(?:\+[A-Za-z+]+)?)"},
      {"URIHOST", R"(%{IPORHOST}(?::%{POSINT:port})?)"},
      {"URIPATH", R"((?:/[A-Za-z0-9$.+!*'(){},~:;=@#%_\-]*)+)"},
      {"URIPARAM", R"(\?[A-Za-z0-9$.+!*'|(){},~@#%&/=:;_?\-\[\]<>]*)"},
      {"URIPATHPARAM", R"(%{URIPATH}(?:%{URIPARAM})?)"},
      {"URI", R"(%{URIPROTO}://(?:%{USER}(?::[^@]*)?@)?(?:%{URIHOST})?(?:%{URIPATHPARAM})?)"},
      // Dates and times.
      {"MONTH", R"(\b(?:Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|May|Jun(?:e)?|Jul(?:y)?|)"
                R"(Aug(?:ust)?|Sep(?:tember)?|Oct(?:ober)?|Nov(?:ember)?|Dec(?:ember)?)\b)"},
      {"MONTHNUM", R"((?:0?[1-9]|1[0-2]))"},
      {"MONTHNUM2", R"((?:0[1-9]|1[0-2]))"},
      {"MONTHDAY", R"((?:0[1-9]|[12][0-9]|3[01]|[1-9]))"},
      {"DAY",
       R"((?:Mon(?:day)?|Tue(?:sday)?|Wed(?:nesday)?|Thu(?:rsday)?|Fri(?:day)?|Sat(?:urday)?|)"
       R"(Sun(?:day)?))"},
      {"YEAR", R"((?:\d\d){1,2})"},
      {"HOUR", R"((?:2[0123]|[01]?[0-9]))"},
      {"MINUTE", R"((?:[0-5][0-9]))"},
      {"SECOND", R"((?:(?:[0-5]?[0-9]|60)(?:[:.,][0-9]+)?))"},
      {"TIME", R"(%{HOUR}:%{MINUTE}(?::%{SECOND})?)"},
      {"DATE_US", R"(%{MONTHNUM}[/-]%{MONTHDAY}[/-]%{YEAR})"},
      {"DATE_EU", R"(%{MONTHDAY}[./-]%{MONTHNUM}[./-]%{YEAR})"},
      {"ISO8601_TIMEZONE", R"((?:Z|[+-]%{HOUR}(?::?%{MINUTE})))"},
      {"ISO8601_SECOND", R"((?:%{SECOND}|60))"},
      {"TIMESTAMP_ISO8601",
       R"(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}[T ]%{HOUR}:?%{MINUTE}(?::?%{SECOND})?)"
       R"(%{ISO8601_TIMEZONE}?)"},
      {"DATE", R"((?:%{DATE_US}|%{DATE_EU}))"},
      {"DATESTAMP", R"(%{DATE}[- ]%{TIME})"},
      {"TZ", R"((?:[PMCE][SD]T|UTC))"},
      {"DATESTAMP_RFC822", R"(%{DAY} %{MONTH} %{MONTHDAY} %{YEAR} %{TIME} %{TZ})"},
      {"DATESTAMP_RFC2822", R"(%{DAY}, %{MONTHDAY} %{MONTH} %{YEAR} %{TIME} %{ISO8601_TIMEZONE})"},
      {"DATESTAMP_OTHER", R"(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{TZ} %{YEAR})"},
      {"DATESTAMP_EVENTLOG", R"(%{YEAR}%{MONTHNUM2}%{MONTHDAY}%{HOUR}%{MINUTE}%{SECOND})"},
      {"HTTPDERROR_DATE", R"(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{YEAR})"},
      // Syslog.
      {"SYSLOGTIMESTAMP", R"(%{MONTH} +%{MONTHDAY} %{TIME})"},
      {"PROG", R"([\x21-\x5a\x5c\x5e-\x7e]+)"},
      {"SYSLOGPROG", R"(%{PROG:program}(?:\[%{POSINT:pid}\])?)"},
      {"SYSLOGHOST", R"(%{IPORHOST})"},
      {"SYSLOGFACILITY", R"(<%{NONNEGINT:facility}.%{NONNEGINT:priority}>)"},
      {"HTTPDATE", R"(%{MONTHDAY}/%{MONTH}/%{YEAR}:%{TIME} %{INT})"},
      {"QS", R"(%{QUOTEDSTRING})"},
      {"SYSLOGBASE",
       R"(%{SYSLOGTIMESTAMP:timestamp} (?:%{SYSLOGFACILITY} )?%{SYSLOGHOST:logsource} )"
       R"(%{SYSLOGPROG}:)"},
      // Web-server access and error logs.
      {"COMMONAPACHELOG",
       R"(%{IPORHOST:clientip} %{USER:ident} %{USER:auth} \[%{HTTPDATE:timestamp}\] )"
       R"("(?:%{WORD:verb} %{NOTSPACE:request}(?: HTTP/%{NUMBER:httpversion})?|)"
       R"g(%{DATA:rawrequest})" %{NUMBER:response} (?:%{NUMBER:bytes}|-))g"},
      {"COMBINEDAPACHELOG", R"(%{COMMONAPACHELOG} %{QS:referrer} %{QS:agent})"},
      {"HTTPD20_ERRORLOG", R"(\[%{HTTPDERROR_DATE:timestamp}\] \[%{LOGLEVEL:loglevel}\] )"
                           R"((?:\[client %{IPORHOST:clientip}\] )?%{GREEDYDATA:errormsg})"},
      {"HTTPD24_ERRORLOG",
       R"(\[%{HTTPDERROR_DATE:timestamp}\] \[%{WORD:module}:%{LOGLEVEL:loglevel}\] )"
       R"(\[pid %{POSINT:pid}(?::tid %{NUMBER:tid})?\])"
       R"((?: \(%{POSINT:proxy_errorcode}\)%{DATA:proxy_errormessage}:)?)"
       R"((?: \[client %{IPORHOST:client}:%{POSINT:clientport}\])? )"
       R"((?:%{DATA:errorcode}: )?%{GREEDYDATA:message})"},
      {"HTTPD_ERRORLOG", R"((?:%{HTTPD20_ERRORLOG}|%{HTTPD24_ERRORLOG}))"},
      {"LOGLEVEL",
       R"((?:[Aa]lert|ALERT|[Tt]race|TRACE|[Dd]ebug|DEBUG|[Nn]otice|NOTICE|[Ii]nfo|INFO|)"
       R"([Ww]arn(?:ing)?|WARN(?:ING)?|[Ee]rr(?:or)?|ERR(?:OR)?|[Cc]rit(?:ical)?|)"
       R"(CRIT(?:ICAL)?|[Ff]atal|FATAL|[Ss]evere|SEVERE|[Ee]merg(?:ency)?|EMERG(?:ENCY)?))"},
  };
  // The table is built on the first call and lives until the program ends, so the reference stays
  // valid for callers. The string_views inside point at string literals; an entry made from a
  // temporary std::string would be left dangling.
  return patterns;
}

}  // namespace morva::impl::pure::grok
