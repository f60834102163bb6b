// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/fake_signature.hpp"

#include "morvik/core/base64.hpp"

namespace morvik::crypto {
namespace {

// Made once with a throw-away RSA key (not kept): a detached signature of a short text, its
// digest algorithm then set to belt-hash with NULL parameters and the certificate's comment
// padded so that the DER is exactly 1700 bytes.
constexpr std::string_view kFakeSignature =
    "MIIGoAYJKoZIhvcNAQcCoIIGkTCCBo0CAQExDzANBgkqcAACACJlH1EFADALBgkqhkiG9w0BBwGg"
    "ggQnMIIEIzCCAwugAwIBAgIIESIzRFVmd4gwDQYJKoZIhvcNAQELBQAwgZkxCzAJBgNVBAYTAkJZ"
    "MSEwHwYDVQQKDBhNb3J2aWsgVGVzdCBPcmdhbml6YXRpb24xGjAYBgNVBAsMEVRlc3Qgc2lnbmlu"
    "ZyB1bml0MS4wLAYDVQQLDCVEZW1vbnN0cmF0aW9uIGFuZCBpbnRlZ3JhdGlvbiB0ZXN0aW5nMRsw"
    "GQYDVQQDDBJNb3J2aWsgVGVzdCBTaWduZXIwHhcNMjYxMjE1MDUzNDAxWhcNNDYxMjEwMDUzNDAx"
    "WjCBmTELMAkGA1UEBhMCQlkxITAfBgNVBAoMGE1vcnZpayBUZXN0IE9yZ2FuaXphdGlvbjEaMBgG"
    "A1UECwwRVGVzdCBzaWduaW5nIHVuaXQxLjAsBgNVBAsMJURlbW9uc3RyYXRpb24gYW5kIGludGVn"
    "cmF0aW9uIHRlc3RpbmcxGzAZBgNVBAMMEk1vcnZpayBUZXN0IFNpZ25lcjCCASIwDQYJKoZIhvcN"
    "AQEBBQADggEPADCCAQoCggEBAMX0xvxF+rYXh6nQb97f3MWyQKiU7K5hsKHEJPqLol3Qho2cQ+Di"
    "lNu4INkqI4Q1F5kue8GF4R+MyEioiU7qdg2qfgcFBpLouxsTW2f+Y+oOd43ojRUDHnEVLeDagP5h"
    "LvBUfldwws9v4xWeRQ0oxGKM9ueotHDge94dKfRSHnmJD1BJ3TxCILqaUh03B+khzICGTSUWdqki"
    "v7rVEMUfeX73uB89OU0xfjsWPNN7+NhocUYr58rxn+ejZi5QtbrPernKYQ5m4La9Ms5JBxcF7zmw"
    "yql/jsC9g3+yvMUEQEYJfztIt5j2cd3lTuBTxNCTG6wOxA8iiKdPMb/7O15jEscCAwEAAaNtMGsw"
    "HQYDVR0OBBYEFICF/Ag5TpYKJAHR7UHUtLVSLIa5MEoGCWCGSAGG+EIBDQQ9FjtNb3J2aWsgdGVz"
    "dCBjZXJ0aWZpY2F0ZSwgbm90IGZvciBwcm9kdWN0aW9uIHVzZS4gICAgICAgICAgIDANBgkqhkiG"
    "9w0BAQsFAAOCAQEAxDqIq20cBGdB7zNLiXm1h0+Rg6M7J/PcqBaZmTVCXRbRZ4ngHb3SVF+B7BjL"
    "GQlkQAnJHWMyTpkJbjxdZMbN9TGAXI5T0qyf5nqDTXIIOQb9fdvhwsz9w8Jz5gT3RL3kcD4i39FW"
    "wIYSBR9SZS/dv3LE9XmCryyOjEPkrQv9UhIR6dXpfU+yqZF90JQxl/qftSIh4lljETNrEmWl3ffe"
    "OYVgjzru+nQA9A4bCkbPIQ4e0zgKVj5x8ERYH5SGpVBddkAE1VZmX/5yl/Gx9uQm/fKN9d1dRUzc"
    "EibRsLwNtiEZ8tmlpprz7NXf6UpXoUiusuIwNLxJd6Gxpfb5SXYWgzGCAj0wggI5AgEBMIGmMIGZ"
    "MQswCQYDVQQGEwJCWTEhMB8GA1UECgwYTW9ydmlrIFRlc3QgT3JnYW5pemF0aW9uMRowGAYDVQQL"
    "DBFUZXN0IHNpZ25pbmcgdW5pdDEuMCwGA1UECwwlRGVtb25zdHJhdGlvbiBhbmQgaW50ZWdyYXRp"
    "b24gdGVzdGluZzEbMBkGA1UEAwwSTW9ydmlrIFRlc3QgU2lnbmVyAggRIjNEVWZ3iDANBgkqcAAC"
    "ACJlH1EFAKBpMBgGCSqGSIb3DQEJAzELBgkqhkiG9w0BBwEwHAYJKoZIhvcNAQkFMQ8XDTI2MTIx"
    "NTA1MzQwMVowLwYJKoZIhvcNAQkEMSIEIAb6I1XPnisovjT78skgvZKMiHGw2TVCkIrpF2J8Fk0R"
    "MA0GCSqGSIb3DQEBAQUABIIBABZJVCkQYjEhPFpzdLG1ElkFyD9XEdKc3/MriJfr2SfyDGeeZ0fd"
    "VB0lcM8RzCGBl5fkroSMShLozYJStxQSeptJsg/HvuYyferPpRVz+G9r0LwaiiTh6hE1/dPT4EFi"
    "F1edIRtvEX7Z3Zj1DTp3T353crxWcHZufzuZKpBWNiXFd6Rxk3ee5/lrUaYrxUEJV9vLXYNQ2BEu"
    "p9AZEwFy5JT9E+WMXEmwU5oggSpJnf1yAzw0akYWlZoQQmOTDcVHp6Gyrvh8xlKW9tKhIlV2XqcE"
    "vmAdte2x9crIKxfpoiqdo7i5XOrPBlZUosZ6e4Z5vRRWIg0RCoMplO8bRJAAmE0=";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run of the program. The
// text has no line breaks: 1700 bytes make 567 groups of four, 2268 characters, the last one a
// single "=" of padding.
std::string_view FakeSignatureBase64() {
    return kFakeSignature;
}

Result<std::string> FakeSignatureDer() {
    // Decoded on the first call and kept; the language makes this initialisation happen once even
    // when several threads arrive together. A decoding failure would be kept in the same way.
    // Callers receive a copy, so changing it does not affect later calls.
    static const Result<std::string> der = core::DecodeBase64(kFakeSignature);
    return der;
}

}  // namespace morvik::crypto
