// The settings every libcurl handle of the transfers and notifications shares: the schemes a
// request or a redirect may use, the trusted roots of HTTPS, and diagnostics that never show
// a secret. Stateless apart from a process-wide cache of the trusted-root bundle; any thread.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace vorel {

// Requests and redirects may use http and https only, so that a content URL or a redirect
// from the server can never make libcurl read a local file or speak another protocol.
void restrictToHttp(CURL* handle);

// Peer and host name are always verified, against the system's store plus the bundle named
// by the environment variable VOREL_CA_FILE when it is set (a private CA, and tests).
void applyTrustedRoots(CURL* handle);

// libcurl's verbose output, to standard error, with secrets masked (maskSecrets). Only the
// informational text and the headers are written, never the bodies.
void enableMaskedVerbose(CURL* handle);

// text with every secret replaced by "***": the session id wherever it occurs, the values of
// the query and form fields "sid" and "uploadToken", the JSON member "uploadToken", and the
// value of every Cookie and Set-Cookie header.
std::string maskSecrets(std::string_view text);

// Gives handle the cookies of the process-wide jar (shareTransferCache must have joined it to
// the share first). The file at path (UTF-8) is read into the jar only when it changed since
// it was last read (its size or time; or its content, when it was written just before that
// read), not by every transfer again: the handle itself reads no file. Any thread.
void useSharedCookies(CURL* handle, const std::string& path);

// The cookie file is read by libcurl and holds the session cookie: when group or others may
// read or write it, those bits are taken away (logged). A missing file is left alone.
void keepCookieFilePrivate(const std::string& path);

}  // namespace vorel
