// The lenient PEM framing the key pair and CA pool readers (key_pair.h, cert_pool.h) have always
// taken their files by, put in front of OpenSSL's reader. A block starts at "-----BEGIN
// <type>-----" anywhere in a line (text before it on the line is skipped), runs to the first
// "-----END <type>-----" after it, and counts when its body, blanks and line breaks taken out, is
// base64 in fours (where '=' may stand anywhere for zero bits), optionally followed by dashes in
// fours; a body that holds a ':' starts after its first blank line, the header lines before it
// being dropped. So a blank line inside the base64 is no fault, and a candidate that does not
// count is passed over with the search going on just after its BEGIN, so that an unterminated
// block before a good one does not hide it.
//
// Each block found is decoded as the files always were and written out afresh in the strict form
// OpenSSL's PEM reader takes (BEGIN line, base64 in lines of 64, END line), and nothing else; the
// readers of this package then decode and parse it as usual. Time is linear in the size of the
// text, whatever it holds. Stateless; any thread.
#ifndef KMS_PKG_TLS_PEM_FRAMING_H_
#define KMS_PKG_TLS_PEM_FRAMING_H_

#include <string_view>

#include "pkg/secret/wiping_allocator.h"

namespace kms::tls {

// The blocks of `pem` found by the framing above, rewritten for OpenSSL's reader. The text may
// hold a private key: its memory is wiped when freed.
secret::SecretBytes ReframePem(std::string_view pem);

}  // namespace kms::tls

#endif  // KMS_PKG_TLS_PEM_FRAMING_H_
