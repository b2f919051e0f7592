/*
 * Creates the pipes and the error sink for a child inside a ChildStdio that the caller owns.
 * CreateInputPipe must succeed before WriteChildInput, and both need the same input, since the
 * buffer is sized to take it all before a reader exists.
 */
#include "support/child_stdio.h"

#include <windows.h>

namespace tarnwick {
namespace {

SECURITY_ATTRIBUTES Inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = TRUE;
  return sa;
}

bool CreateInheritablePipe(UniqueFile& read_end, UniqueFile& write_end, DWORD size) {
  SECURITY_ATTRIBUTES sa = Inheritable();
  HANDLE r = INVALID_HANDLE_VALUE;
  HANDLE w = INVALID_HANDLE_VALUE;
  if (!::CreatePipe(&r, &w, &sa, size)) {
    return false;
  }
  read_end.reset(r);
  write_end.reset(w);
  return true;
}

}  // namespace

bool CreateInputPipe(ChildStdio& stdio, const std::string& input) {
  const auto size = InputPipeBufferSize(input.size() + 1);
  // An absent size fails here without creating a pipe, whereas a size of 0 goes on to CreatePipe.
  return size && CreateInheritablePipe(stdio.input_read, stdio.input_write, *size);
}

bool CreateOutputPipe(ChildStdio& stdio) {
  return CreateInheritablePipe(stdio.output_read, stdio.output_write, 0);
}

bool OpenErrorSink(ChildStdio& stdio) {
  SECURITY_ATTRIBUTES sa = Inheritable();
  stdio.error_write.reset(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return stdio.error_write.valid();
}

bool WriteChildInput(const ChildStdio& stdio, const std::string& input) {
  // Leaves the call harmless after a failed CreateInputPipe: it returns false without writing.
  if (!stdio.input_write) {
    return false;
  }
  const std::string bytes = WithEndOfInputMark(input);
  DWORD written = 0;
  // A partial write counts as failure, since the mark at the end would be missing.
  return ::WriteFile(stdio.input_write.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                     &written, nullptr) &&
         written == bytes.size();
}

}  // namespace tarnwick
