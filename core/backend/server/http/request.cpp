#include "http/request.h"

#include <vector>

namespace vx::http {
namespace {
thread_local std::vector<std::function<void()>> t_afterWrite;
const std::string kEmpty;
} // namespace

const std::string &Request::var(const std::string &name) const {
    auto it = vars.find(name);
    return it == vars.end() ? kEmpty : it->second;
}

std::string Request::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

const FormFile *Request::file(const std::string &field) const {
    auto it = files.find(field);
    return it == files.end() ? nullptr : &it->second;
}

std::string Request::formValue(const std::string &name) const {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

Error Request::readBody(std::size_t limit) {
    if (bodyRead_) return bodyError_;
    bodyRead_ = true;
    if (bodyReader) bodyError_ = bodyReader(*this, limit);
    return bodyError_;
}

void ResponseWriter::setHeader(const std::string &name, const std::string &value) {
    res_.headers.erase(name);
    res_.headers.emplace(name, value);
}

void ResponseWriter::addHeader(const std::string &name, const std::string &value) {
    res_.headers.emplace(name, value);
}

std::string ResponseWriter::header(const std::string &name) const {
    auto it = res_.headers.find(name);
    return it == res_.headers.end() ? std::string() : it->second;
}

void ResponseWriter::removeHeader(const std::string &name) { res_.headers.erase(name); }

void ResponseWriter::writeHeader(int status) {
    if (status_ != 0) return;
    status_ = status;
    res_.status = status;
}

void ResponseWriter::write(const std::string &data) {
    writeHeader(200);
    res_.body += data;
}

void ResponseWriter::afterWrite(std::function<void()> fn) { t_afterWrite.push_back(std::move(fn)); }

void textError(ResponseWriter &w, int status, const std::string &body) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    w.write(body);
}

namespace detail {
void runAfterWrite() {
    std::vector<std::function<void()>> list;
    list.swap(t_afterWrite);
    for (auto &fn : list) {
        try {
            fn();
        } catch (...) {
        }
    }
}
} // namespace detail

} // namespace vx::http
