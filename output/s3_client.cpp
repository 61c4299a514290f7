/*
 * Talks to an S3 store over libcurl: multipart uploads, copies, listings, ranged reads and
 * removals. Each operation fills a Request and calls Send, which repeats SendOnce while a failure
 * may pass and turns a final refusal into a reason. SendOnce makes one signed exchange, its
 * callbacks filling a Response, from which the operation takes headers or searches the XML text.
 * An upload runs from CreateMultipartUpload's id through UploadPart's ETags to
 * CompleteMultipartUpload, or ends in AbortMultipartUpload. Requests share the idle curl handles
 * under mutex_.
 */
#include "output/s3_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <openssl/sha.h>

#include "output/curl_library.h"
#include "text/secret_text.h"

namespace {

// A long, because curl_easy_setopt is variadic and reads this option as a long; an int would not
// be converted.
constexpr long kConnectTimeoutSeconds = 10;
// Send doubles the pause from here: 250, 500, 1000, 2000, 4000 and then 8000 ms each time. It adds
// up to half of that at random, so the first wait is 250 to 375 ms and the longest 12 seconds.
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kLongestBackoff = std::chrono::milliseconds(8000);
// An error answer is a short XML document; anything longer is cut.
constexpr size_t kMaxAnswerBody = 1 << 20;

// Gives 64 lower-case digits, two for each of the 32 digest bytes: 0xaf gives "a" from its high
// half and "f" from its low one.
std::string Sha256Hex(const char* data, size_t size) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data), size, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// Percent-encodes every byte but the unreserved ones (and "/" when it
// separates a key's parts), as the signature's canonical form wants it.
std::string UriEncode(const std::string& text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 0x7f gives an index of 0 to 15 after the shift and not a
  // negative one. "a b/c" becomes "a%20b/c" with keepSlash and "a%20b%2Fc" without it.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Works in one pass and goes on after each ";", so what an entity produced is not read again:
// "&amp;lt;" gives "&lt;" and not "<". An unknown entity, or an "&" with no ";" after it, is
// copied as it stands.
std::string XmlUnescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t end = text.find(';', i);
    if (end == std::string::npos) {
      out += text[i];
      continue;
    }
    const std::string entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
      // "&#233;" and "&#xE9;" both give 233, which is below 0x800 and so becomes the two bytes
      // 0xc3 0xa9.
      const long code = entity[1] == 'x' ? std::strtol(entity.c_str() + 2, nullptr, 16)
                                         : std::strtol(entity.c_str() + 1, nullptr, 10);
      // Keys are bytes; a character reference above one byte is written as UTF-8.
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
      } else {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
      }
    } else {
      out += text.substr(i, end - i + 1);
    }
    i = end;
  }
  return out;
}

// The text of the first <tag> element at or after *at, which moves past it;
// false when there is none.
bool NextElement(const std::string& xml, const std::string& tag, size_t* at, std::string* value) {
  // A plain text search: the opening tag must carry no attributes, and the first closing tag after
  // it ends the element. With the ">" included, a search for "Upload" does not stop at
  // "<UploadId>". When nothing is found, *at and *value stay as they were.
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  const size_t start = xml.find(open, *at);
  if (start == std::string::npos) return false;
  const size_t end = xml.find(close, start + open.size());
  if (end == std::string::npos) return false;
  *value = XmlUnescape(xml.substr(start + open.size(), end - start - open.size()));
  *at = end + close.size();
  return true;
}

// Empty both for a missing element and for one without text; the callers treat the two alike.
std::string Element(const std::string& xml, const std::string& tag) {
  size_t at = 0;
  std::string value;
  NextElement(xml, tag, &at, &value);
  return value;
}

// Url writes the bucket unencoded, so this check also keeps characters such as "/", "?" and "%"
// out of that part of the address.
bool IsValidBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return name.front() != '-' && name.front() != '.' && name.back() != '-' && name.back() != '.';
}

// A transport failure that a second try may not meet; the others (a
// reset, a timeout, a refused connection) are retried.
bool IsLastingCurlError(CURLcode code) {
  // SendOnce gives up at once on these. Whatever is not listed is retried, including the timeout
  // that a stalled transfer ends with.
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsS3Path(const std::string& path) { return path.compare(0, 5, "s3://") == 0; }

bool ParseS3Path(const std::string& path, S3Location* location, std::string* reason) {
  if (!IsS3Path(path)) {
    *reason = "not an s3:// path";
    return false;
  }
  const size_t slash = path.find('/', 5);
  location->bucket = path.substr(5, slash == std::string::npos ? std::string::npos : slash - 5);
  location->key = slash == std::string::npos ? "" : path.substr(slash + 1);
  if (!IsValidBucketName(location->bucket)) {
    *reason = "no valid bucket name in " + path;
    return false;
  }
  return true;
}

std::string S3PathText(const S3Location& location) { return "s3://" + location.bucket + "/" + location.key; }

// body and target are borrowed and must stay valid until Send returns, since each retry reads or
// fills them again from the start.
struct S3Client::Request {
  const char* method = "GET";
  std::string url;
  std::string what;  // for the process log: "PUT s3://b/k part 3"
  const char* body = nullptr;
  size_t bodySize = 0;
  std::string range;  // "bytes=..." or empty
  std::vector<std::string> headers;  // more, signed with the rest
  // For a ranged GET: the object's bytes go here, at most targetSize.
  char* target = nullptr;
  size_t targetSize = 0;
};

// Emptied at the start of each attempt, so nothing from a failed try mixes with the next answer.
struct S3Client::Response {
  long status = 0;
  std::string body;  // the answer, unless it went into the request's target
  size_t targetBytes = 0;
  std::string etag;
  std::string contentRange;
  uint64_t contentLength = 0;
  // Set when the store sent more than the target holds; it tells this case from curl's other write
  // errors.
  bool overflow = false;
};

namespace {

// What the read and write callbacks need, behind the one pointer curl passes them. SendOnce fills
// it by position, so a change in the order of the fields must be made there too.
struct Transfer {
  const CurlLibrary* curl;
  CURL* handle;
  const char* body;
  size_t bodySize;
  size_t bodySent = 0;
  char* target;
  size_t targetSize;
  void* response;  // S3Client::Response, reached through the callbacks below
};

}  // namespace

S3Client::S3Client(S3Settings* settings, RunReporter& reporter)
    : settings_(*settings), sigv4_("aws:amz:" + settings->region + ":s3"), reporter_(reporter) {
  // settings_ was copied in the initialiser list, before this body runs, so the caller's secrets
  // can be given up here.
  ForgetSecret(&settings->secretKey);
  ForgetSecret(&settings->sessionToken);
  // A failed load is only kept here: curl_ stays null, and SendOnce reports curlFailure_ for each
  // request without retrying.
  curl_ = LoadCurl(&curlFailure_);
  while (!settings_.endpoint.empty() && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
}

S3Client::~S3Client() {
  // curl_ cannot be null when there is a handle to clean up, as the handles come from its
  // easy_init. Requests must have ended before this: a handle in use is not in idle_ and would be
  // missed.
  for (void* handle : idle_) curl_->easy_cleanup(static_cast<CURL*>(handle));
  ForgetSecret(&settings_.secretKey);
  ForgetSecret(&settings_.sessionToken);
}

void* S3Client::TakeHandle() {
  {
    // The lock covers the list alone, and a new handle is made outside it. The list grows to the
    // largest number of requests that ran at once.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_ ? curl_->easy_init() : nullptr;
}

void S3Client::ReturnHandle(void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(handle);
}

// Puts the bucket in the path, not in the host name. query must come encoded already: the key "a
// b" with "uploads=" gives endpoint/bucket/a%20b?uploads=. An empty key gives the bucket's own
// address, as the listing needs.
std::string S3Client::Url(const std::string& bucket, const std::string& key, const std::string& query) const {
  std::string url = settings_.endpoint + "/" + bucket + "/" + UriEncode(key, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

// True means the store gave an answer that a retry would not change, which may still be a refusal
// such as 404; Send judges the status. On false, *retry says whether another attempt makes sense.
bool S3Client::SendOnce(const Request& request, Response* response, std::string* error, bool* retry) {
  *response = Response();
  CURL* curl = static_cast<CURL*>(TakeHandle());
  if (!curl) {
    *error = curl_ ? "libcurl cannot start a request" : "libcurl cannot be loaded: " + curlFailure_;
    *retry = false;
    return false;
  }
  const CurlLibrary& lib = *curl_;
  // Drops the options of the handle's last request but keeps its open connections, so a reused
  // handle can save a new handshake. Whatever a request needs must therefore be set again below.
  lib.easy_reset(curl);
  Transfer transfer{curl_, curl, request.body, request.bodySize, 0, request.target, request.targetSize, response};
  char errorText[CURL_ERROR_SIZE] = "";
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

  // curl keeps only a pointer to this list, so it is freed after easy_perform and not before.
  struct curl_slist* headers = nullptr;
  // The gateway wants the payload's hash, which curl's signing leaves out.
  const std::string payloadHash = Sha256Hex(request.body ? request.body : "", request.bodySize);
  headers = lib.slist_append(headers, ("x-amz-content-sha256: " + payloadHash).c_str());
  if (!settings_.sessionToken.empty()) {
    headers = lib.slist_append(headers, ("x-amz-security-token: " + settings_.sessionToken).c_str());
  }
  if (!request.range.empty()) headers = lib.slist_append(headers, ("Range: " + request.range).c_str());
  for (const std::string& header : request.headers) headers = lib.slist_append(headers, header.c_str());

  lib.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // An endpoint with another scheme then fails as an unsupported protocol, which is not retried.
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which does not work well in a process with
  // several threads.
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // With this option curl takes the user name and password as the access key and secret key, and
  // signs the request when it is performed.
  lib.easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  lib.easy_setopt(curl, CURLOPT_USERNAME, settings_.accessKey.c_str());
  lib.easy_setopt(curl, CURLOPT_PASSWORD, settings_.secretKey.c_str());
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next option: a transfer that averages under one byte a second for
  // stallSeconds is ended as timed out. The total time has no limit, so a slow but moving part can
  // finish.
  lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings_.stallSeconds);
  if (!settings_.caFile.empty()) lib.easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());

  // A std::string, so that the comparisons below look at the text and not at pointers. GET matches
  // none of them and keeps curl's default.
  const std::string method = request.method;
  if (method == "HEAD") {
    lib.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    lib.easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    lib.easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    lib.easy_setopt(curl, CURLOPT_READDATA, &transfer);
    // The plus turns the lambda into a plain function pointer; the variadic easy_setopt would
    // otherwise be passed the closure object.
    lib.easy_setopt(curl, CURLOPT_READFUNCTION, +[](char* buffer, size_t size, size_t count, void* data) {
      auto* t = static_cast<Transfer*>(data);
      const size_t n = std::min(size * count, t->bodySize - t->bodySent);
      // Zero tells curl the body is at its end. It also keeps a null body, as CopyObject sends,
      // away from memcpy.
      if (n == 0) return n;
      std::memcpy(buffer, t->body + t->bodySent, n);
      t->bodySent += n;
      return n;
    });
  } else if (method == "POST") {
    lib.easy_setopt(curl, CURLOPT_POST, 1L);
    // The length is given, so the body need not end in a null byte. curl does not copy the body,
    // and a null pointer would make it ask a read callback instead, hence the empty string below.
    lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    lib.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body : "");
  } else if (method == "DELETE") {
    lib.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto* r = static_cast<Response*>(t->response);
    const size_t n = size * count;
    // The headers have arrived before the body, so the status is known here. An error's XML goes
    // into body and leaves the caller's buffer alone.
    long status = 0;
    t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (t->target && (status == 200 || status == 206)) {
      // targetBytes does not pass targetSize, so the subtraction cannot wrap. With 90 of 100 bytes
      // filled and 20 arriving, 20 > 10 sets overflow, and returning 0 makes curl stop the
      // transfer.
      if (n > t->targetSize - r->targetBytes) {
        r->overflow = true;
        return size_t{0};
      }
      std::memcpy(t->target + r->targetBytes, data, n);
      r->targetBytes += n;
      return n;
    }
    // Returns the full n even when the text was cut, because curl takes a smaller count for a
    // failure.
    if (r->body.size() < kMaxAnswerBody) r->body.append(data, std::min(n, kMaxAnswerBody - r->body.size()));
    return n;
  });
  lib.easy_setopt(curl, CURLOPT_HEADERDATA, response);
  lib.easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Response*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const size_t colon = line.find(':');
    // The status line and the blank line that ends the headers have no colon and are passed over.
    // From an ETag line the name is put in lower case, while the value keeps its quotes, as
    // CompleteMultipartUpload sends it back.
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t valueStart = colon + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    const std::string value = line.substr(valueStart);
    if (name == "etag") r->etag = value;
    else if (name == "content-range") r->contentRange = value;
    else if (name == "content-length") r->contentLength = std::strtoull(value.c_str(), nullptr, 10);
    return n;
  });

  const CURLcode code = lib.easy_perform(curl);
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
  lib.slist_free_all(headers);
  // errorText ends with this call while the handle lives on in the pool, so curl must not keep its
  // address.
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // The next request must not find the secret in a handle's settings.
  lib.easy_setopt(curl, CURLOPT_PASSWORD, "");
  ReturnHandle(curl);

  // Checked before code, which by now is only curl's general write error and would give a less
  // telling reason.
  if (response->overflow) {
    *error = "the store sent more bytes than were asked for";
    *retry = false;
    return false;
  }
  if (code != CURLE_OK) {
    // The buffer names the host or the address; curl's short text does not.
    *error = errorText[0] ? errorText : lib.easy_strerror(code);
    *retry = !IsLastingCurlError(code);
    return false;
  }
  // Answers that may change by themselves, such as "HTTP 503 (SlowDown)", are retried. Other
  // statuses go back to Send as final.
  if (response->status >= 500 || response->status == 429) {
    const std::string errorCode = Element(response->body, "Code");
    *error = "HTTP " + std::to_string(response->status) + (errorCode.empty() ? "" : " (" + errorCode + ")");
    *retry = true;
    return false;
  }
  return true;
}

bool S3Client::Send(const Request& request, Response* response, std::string* reason) {
  // One generator for each thread, seeded on its first use, so drawing a number needs no lock.
  static thread_local std::mt19937 random(std::random_device{}());
  auto backoff = kFirstBackoff;
  std::string error;
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    if (SendOnce(request, response, &error, &retry)) break;
    // maxAttempts counts the first try too: with 3 there are at most two waits, and the reason
    // then ends in ", after 3 attempts".
    if (!retry || attempt >= settings_.maxAttempts) {
      *reason = error + (attempt > 1 ? ", after " + std::to_string(attempt) + " attempts" : "");
      return false;
    }
    // Some spread, so that the parts in flight do not all come back at once.
    const auto wait = backoff + std::chrono::milliseconds(
                                    std::uniform_int_distribution<int>(0, static_cast<int>(backoff.count() / 2))(random));
    reporter_.ProcessLog("S3 " + request.what + ": " + error + "; attempt " + std::to_string(attempt + 1) + " of " +
                         std::to_string(settings_.maxAttempts) + " in " + std::to_string(wait.count()) + " ms");
    std::this_thread::sleep_for(wait);
    backoff = std::min(backoff * 2, kLongestBackoff);
  }
  if (response->status >= 200 && response->status < 300) return true;

  // The store's own code decides first, and the status only when there is none. A HEAD answer has
  // no body, so a 403 there reads as refused credentials and a 404 as a missing object.
  const std::string code = Element(response->body, "Code");
  const std::string shownCode = code.empty() ? "HTTP " + std::to_string(response->status) : code;
  if (code == "SignatureDoesNotMatch" || code == "InvalidAccessKeyId" || code == "InvalidToken" ||
      code == "ExpiredToken" || (code.empty() && response->status == 403)) {
    *reason = "the store refused the credentials (" + shownCode + ")";
  } else if (code == "AccessDenied") {
    *reason = "the store denied access (" + shownCode + ")";
  } else if (code == "NoSuchBucket") {
    *reason = "the store has no such bucket (" + shownCode + ")";
  } else if (code == "NoSuchKey" || (code.empty() && response->status == 404)) {
    *reason = "the store has no such object (" + shownCode + ")";
  } else {
    const std::string message = Element(response->body, "Message");
    *reason = "the store answered HTTP " + std::to_string(response->status) +
              (code.empty() ? "" : " (" + code + (message.empty() ? "" : ": " + message) + ")");
  }
  return false;
}

bool S3Client::CreateMultipartUpload(const S3Location& object, std::string* uploadId, std::string* reason) {
  Request request;
  request.method = "POST";
  // The "=" after the empty value is needed: the signature's canonical query has it, and curl
  // signs the query as written.
  request.url = Url(object.bucket, object.key, "uploads=");
  request.what = "start upload " + S3PathText(object);
  Response response;
  if (!Send(request, &response, reason)) return false;
  *uploadId = Element(response.body, "UploadId");
  if (uploadId->empty()) {
    *reason = "the store's answer holds no upload id";
    return false;
  }
  return true;
}

bool S3Client::UploadPart(const S3Location& object, const std::string& uploadId, int partNumber, const char* data,
                          size_t size, std::string* etag, std::string* reason) {
  Request request;
  request.method = "PUT";
  // Query parameters in byte order: curl signs the query as it is written.
  request.url = Url(object.bucket, object.key,
                    "partNumber=" + std::to_string(partNumber) + "&uploadId=" + UriEncode(uploadId, false));
  request.what = "upload " + S3PathText(object) + " part " + std::to_string(partNumber);
  request.body = data;
  request.bodySize = size;
  Response response;
  if (!Send(request, &response, reason)) return false;
  *etag = response.etag;
  // CompleteMultipartUpload has to name each part's ETag, so a part without one counts as failed
  // here and not at the end.
  if (etag->empty()) {
    *reason = "the store's answer to part " + std::to_string(partNumber) + " holds no ETag";
    return false;
  }
  return true;
}

// The store copies the object itself; the request has no body and only names the source in a
// header.
bool S3Client::CopyObject(const S3Location& source, const S3Location& object, std::string* reason) {
  Request request;
  request.method = "PUT";
  request.url = Url(object.bucket, object.key, "");
  request.what = "copy " + S3PathText(source) + " to " + S3PathText(object);
  request.headers.push_back("x-amz-copy-source: /" + source.bucket + "/" + UriEncode(source.key, true));
  Response response;
  if (!Send(request, &response, reason)) return false;
  // A copy can fail after its 200 has been sent: the error is in the body.
  const std::string code = Element(response.body, "Code");
  // Success needs an ETag in the answer as well as no error code, so an empty or cut body counts
  // as a failure.
  if (!code.empty() || Element(response.body, "ETag").empty()) {
    *reason = "the store did not copy " + S3PathText(source) + (code.empty() ? "" : " (" + code + ")");
    return false;
  }
  return true;
}

bool S3Client::CompleteMultipartUpload(const S3Location& object, const std::string& uploadId,
                                       const std::vector<std::string>& etags, std::string* reason) {
  std::string body = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i) {
    // The place in etags is the part number less one: etags[0] belongs to part 1. The caller must
    // keep them in that order without gaps, whatever order the uploads ended in.
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Request request;
  request.method = "POST";
  request.url = Url(object.bucket, object.key, "uploadId=" + UriEncode(uploadId, false));
  request.what = "complete upload " + S3PathText(object);
  request.body = body.data();
  request.bodySize = body.size();
  Response response;
  if (!Send(request, &response, reason)) return false;
  // A completion can fail after its 200 has been sent: the error is in the body.
  const std::string code = Element(response.body, "Code");
  if (!code.empty()) {
    *reason = "the store did not complete the upload (" + code + ")";
    return false;
  }
  return true;
}

bool S3Client::AbortMultipartUpload(const S3Location& object, const std::string& uploadId, std::string* reason) {
  Request request;
  request.method = "DELETE";
  request.url = Url(object.bucket, object.key, "uploadId=" + UriEncode(uploadId, false));
  request.what = "abort upload " + S3PathText(object);
  Response response;
  return Send(request, &response, reason);
}

bool S3Client::ListMultipartUploads(const std::string& bucket, const std::string& prefix,
                                    std::vector<S3PendingUpload>* uploads, std::string* reason) {
  uploads->clear();
  std::string keyMarker;
  std::string uploadIdMarker;
  // One request for each page of the listing. The first has no markers; later ones go on from
  // where the last page ended. Uploads found before a failure stay in *uploads.
  for (;;) {
    std::string query;
    if (!keyMarker.empty()) query += "key-marker=" + UriEncode(keyMarker, false) + "&";
    query += "prefix=" + UriEncode(prefix, false);
    if (!uploadIdMarker.empty()) query += "&upload-id-marker=" + UriEncode(uploadIdMarker, false);
    // The parameters are added in byte order for the signature: key-marker, prefix,
    // upload-id-marker, uploads. The last two differ first at "-" and "s", and "-" sorts lower.
    query += "&uploads=";
    Request request;
    request.url = Url(bucket, "", query);
    request.what = "list uploads s3://" + bucket + "/" + prefix;
    Response response;
    if (!Send(request, &response, reason)) return false;
    size_t at = 0;
    std::string upload;
    while (NextElement(response.body, "Upload", &at, &upload)) {
      uploads->push_back({Element(upload, "Key"), Element(upload, "UploadId")});
    }
    if (Element(response.body, "IsTruncated") != "true") return true;
    keyMarker = Element(response.body, "NextKeyMarker");
    uploadIdMarker = Element(response.body, "NextUploadIdMarker");
    // Without a marker the next request would ask for the first page again, and the loop would not
    // end.
    if (keyMarker.empty()) {
      *reason = "the store's listing of uploads is cut without a marker to go on from";
      return false;
    }
  }
}

bool S3Client::HeadObject(const S3Location& object, uint64_t* size, std::string* reason) {
  Request request;
  request.method = "HEAD";
  request.url = Url(object.bucket, object.key, "");
  request.what = "look up " + S3PathText(object);
  Response response;
  if (!Send(request, &response, reason)) return false;
  *size = response.contentLength;
  return true;
}

bool S3Client::GetRange(const S3Location& object, uint64_t offset, size_t size, char* buffer, std::string* reason) {
  // A range names its last byte, so zero bytes cannot be written as one: the end would fall before
  // the start.
  if (size == 0) return true;
  Request request;
  request.url = Url(object.bucket, object.key, "");
  request.what = "read " + S3PathText(object) + " at " + std::to_string(offset);
  // Both ends are included: 50 bytes at offset 100 are "bytes=100-149".
  request.range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1);
  request.target = buffer;
  request.targetSize = size;
  Response response;
  if (!Send(request, &response, reason)) return false;
  // A range that runs past the object's end is answered with fewer bytes and still a 206, so only
  // the count shows it. The buffer then holds the part that came.
  if (response.targetBytes != size) {
    *reason = "the object ends before byte " + std::to_string(offset + size);
    return false;
  }
  return true;
}

bool S3Client::GetTail(const S3Location& object, size_t size, std::string* tail, uint64_t* objectSize,
                       std::string* reason) {
  // Given its full size first, because the write callback copies straight into it; it is cut to
  // what arrived further down.
  tail->assign(size, '\0');
  Request request;
  request.url = Url(object.bucket, object.key, "");
  request.what = "read the end of " + S3PathText(object);
  // A range with no start asks for the last bytes: "bytes=-100" for 100. A shorter object is sent
  // whole, so 40 bytes leave a tail of 40.
  request.range = "bytes=-" + std::to_string(size);
  request.target = &(*tail)[0];
  request.targetSize = size;
  Response response;
  if (!Send(request, &response, reason)) {
    // An empty object has no last bytes to give.
    if (response.status == 416) {
      tail->clear();
      *objectSize = 0;
      return true;
    }
    return false;
  }
  tail->resize(response.targetBytes);
  *objectSize = response.targetBytes;
  const size_t slash = response.contentRange.rfind('/');
  // A partial answer names the whole size after the slash: "bytes 900-999/1000" gives 1000. With a
  // 200 the whole object came, and the bytes received are its size already.
  if (response.status == 206 && slash != std::string::npos) {
    *objectSize = std::strtoull(response.contentRange.c_str() + slash + 1, nullptr, 10);
  }
  return true;
}

bool S3Client::DeleteObject(const S3Location& object, std::string* reason) {
  Request request;
  request.method = "DELETE";
  request.url = Url(object.bucket, object.key, "");
  request.what = "remove " + S3PathText(object);
  Response response;
  // Send takes any 2xx status for success, so an answer such as 204 with no body is enough.
  return Send(request, &response, reason);
}
