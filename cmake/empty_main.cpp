// A program that does nothing: linked with a library alone, it shows what
// the library needs.
int main() {
  return 0;
}
