#pragma once
// Parser of the server URLs of the control connection:
//   scheme://[name@]address[:port]

enum {
  URL_SCHEME_SIZE = 16,   // scheme_out of url_parse
  URL_NAME_SIZE = 128,    // name_out and address_out of url_parse
  URL_MAX_LENGTH = 383,   // longer URLs are refused
};

typedef struct url_scheme {
  const char* name;
  int default_port;
} url_scheme;

// The schemes a URL may use, matched by their whole name, ending with a NULL name.
extern const url_scheme url_scheme_table[];

// Splits a URL. Outputs (each may be NULL): the lower-cased scheme
// (URL_SCHEME_SIZE bytes); the name, the text before "@" or the whole server
// part without "@", and the address, the text after "@" or empty
// (URL_NAME_SIZE bytes each, lower-cased); the port, from the URL or else the
// scheme's default. Returns 0, -1 for a malformed URL (too long, CR or LF,
// bad port, over-long name or address, empty address after "@"), or -2
// without "//" or with a scheme that is not in url_scheme_table.
int url_parse(const char* url, char* scheme_out, char* name_out, char* address_out, int* port_out);
