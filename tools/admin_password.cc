// admin_password.cc: where the account commands take a password from: a file, the terminal
// without echo, or standard input; checked against the password rule before it is hashed.
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "host/runtime.h"
#include "tools/admin.h"
#include "tools/admin_host.h"
#include "tools/admin_password.h"

namespace bbs {

namespace {

// Reads one line from the terminal with echo off.
std::string read_hidden(const char* prompt, std::ostream& err) {
  err << prompt;
  err.flush();
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  err << '\n';
  return line;
}

std::string first_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string read_password(const PasswordSource& source, std::ostream& err) {
  std::string password;
  if (source.given) {
    password = *source.given;
  } else if (source.file) {
    std::ifstream in(*source.file);
    if (!in) refuse(fmt::format("{}: cannot be read", source.file->string()));
    password = first_line(in);
  } else if (isatty(STDIN_FILENO) != 0) {
    password = read_hidden("Password: ", err);
    if (read_hidden("Password again: ", err) != password) refuse("the passwords differ");
  } else {
    password = first_line(std::cin);
  }
  return password;
}

}  // namespace

std::string obtain_password(const PasswordSource& source, std::ostream& err) {
  std::string password = read_password(source, err);
  const std::string problem = password_problem(password);
  if (!problem.empty()) refuse(problem);
  return password;
}

std::string password_hash_of(const PasswordSource& source, std::ostream& err) {
  if (source.hash) return *source.hash;  // set_password_hash refuses what is no hash
  return hash_password(obtain_password(source, err));
}

}  // namespace bbs
