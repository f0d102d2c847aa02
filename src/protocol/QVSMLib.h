#pragma once
// A session: the providers a page has loaded and the certificate it selected,
// and the dispatcher that runs one provider and one certificate command.
#include <json/json.h>

#include <string>

class CHttpRequest;

class QVSMLib {
public:
    QVSMLib();
    QVSMLib(const QVSMLib&) = delete;
    QVSMLib& operator=(const QVSMLib&) = delete;

    // Runs the command in `input` ("pcode" first, then "ccode") and sets
    // `output` to the reply; returns the reply's "code". May throw the JSON
    // library's exceptions for members of the wrong type; the request entry
    // catches them.
    int invoke(const std::string& input, std::string& output);

    static void setCodePage(int codepage);
    // Kept for version queries; nothing reads it.
    void setrequest(CHttpRequest* request) { m_request = request; }

private:
    using Handler = int (QVSMLib::*)(Json::Value command, std::string& output);
    // Command tables, indexed by "pcode" and "ccode". A null entry is a command
    // this build does not offer: it gets the default reply.
    static const Handler kProviderCommands[10];
    static const Handler kCertificateCommands[6];

    CHttpRequest* m_request = nullptr;
};
