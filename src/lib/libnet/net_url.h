#pragma once
/* URL records: the syntax of every location the program opens, and the query lookup.
 *
 *   [protocol "://"] [user [":" passwd] "@"] host [":" port] [path] ["?" query] ["#" hash]
 *
 * "///name/..." is protocol "name"; a text without "://" is a "file" URL whose path is the text up
 * to "?". The user information ends at the first "@" before the first "/", "?" or "#", so a query
 * that carries another URL with credentials (proxy_url=) stays in the query. */
#include <cstddef>
#include <cstdint>

constexpr size_t URL_BUF_SIZE = 8192;

/* Every text points into the caller's buffer of url_parser; an absent part is "", an absent port
 * 0; path is "/" when the URL has an authority but no path. */
struct url {
  const char *protocol;
  const char *user;
  const char *passwd;
  const char *host;
  uint32_t port;
  const char *path;
  const char *query;
  const char *hash;
};

/* Parses text into u; the field texts live in buf (size bytes, URL_BUF_SIZE is the usual size).
 * Returns 0, or -1 on a syntax error (an unterminated "[", a port that is not a number of at most 12
 * digits or above 65535, a text that does not fit buf, an empty authority). */
int url_parser(url *u, const char *text, char *buf, size_t size);

/* Value of key in the query ("&"-separated key=value pairs, exact key match) copied into out (at
 * most size bytes); def when the key is absent. Returns the length, or -1 when the value does not
 * fit (out then holds def, or "" when def does not fit either). */
int url_get_query(const url *u, const char *key, const char *def, char *out, size_t size);
/* Integer value of key; def when absent or not a decimal integer. */
int url_get_query_int(const url *u, const char *key, int def);
/* url_get_query_int checked against [min, max]: out of range logs a warning and gives def. */
int url_get_query_range(const url *u, const char *key, int def, int min, int max);

/* Copies text into out (at most size bytes, always terminated) with the password of every URL in
 * it written as "***": "proto://user:secret@host" becomes "proto://user:***@host", also for URLs
 * nested in a query. For log lines: a password never reaches the log. Returns out. */
char *url_text_mask(const char *text, char *out, size_t size);
