// Reads the built shared object as a loader would and proves its ELF facts:
// soname, nothing needed or imported, no load-time code, no relocation but
// relative ones, no writable state beyond the four service pointers, and
// exactly the exports the host protocol names; and, from its disassembly,
// that AVX-512 instructions appear only in the sixteen-lane jobs, and that
// the eight-lane test copy differs from it only in the lane choice.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// One dynamic symbol, with st_info and st_other already split into their parts. The name is the
// key of the map that holds it; `defined` is false for an import.
struct Symbol {
  unsigned bind;
  unsigned type;
  unsigned visibility;
  uint64_t size;
  uint64_t value;
  bool defined;
};

// Holds the whole file in memory and parses its tables afresh on each call. Positions are file
// offsets, except in bytesAt(), which takes a virtual address.
class ElfFile {
 public:
  // A path that cannot be opened leaves bytes_ empty and header_ zero, so both table counts are 0
  // and the lists come back empty instead of failing here.
  explicit ElfFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    header_ = at<Elf64_Ehdr>(0);
  }

  const Elf64_Ehdr& header() const { return header_; }

  std::vector<Elf64_Shdr> sections() const {
    std::vector<Elf64_Shdr> result;
    // Entries are taken to be sizeof(Elf64_Shdr) = 64 bytes apart, so entry 3 lies at e_shoff +
    // 192.
    for (unsigned i = 0; i < header_.e_shnum; ++i) result.push_back(at<Elf64_Shdr>(header_.e_shoff + i * sizeof(Elf64_Shdr)));
    return result;
  }

  std::vector<Elf64_Phdr> segments() const {
    std::vector<Elf64_Phdr> result;
    for (unsigned i = 0; i < header_.e_phnum; ++i) result.push_back(at<Elf64_Phdr>(header_.e_phoff + i * sizeof(Elf64_Phdr)));
    return result;
  }

  std::string sectionName(const Elf64_Shdr& section) const {
    // e_shstrndx is the index of the section that stores section names, and sh_name is an offset
    // into it. The header is copied because the vector is a temporary.
    const Elf64_Shdr names = sections()[header_.e_shstrndx];
    return cstring(names.sh_offset + section.sh_name);
  }

  const Elf64_Shdr* section(const std::string& name) const {
    // One slot per thread serves every call on every ElfFile, so the next successful lookup
    // overwrites what an earlier pointer shows. Callers that look up another section afterwards
    // must copy the header first.
    static thread_local Elf64_Shdr found;
    for (const Elf64_Shdr& s : sections()) {
      if (sectionName(s) == name) return &(found = s);
    }
    return nullptr;
  }

  std::vector<Elf64_Dyn> dynamic() const {
    std::vector<Elf64_Dyn> result;
    const Elf64_Shdr* s = section(".dynamic");
    // A missing .dynamic gives an empty list. The bound admits whole entries only: with 16-byte
    // entries and a size of 40, those at 0 and 16 are read and the one at 32 is not.
    for (uint64_t off = 0; s && off + sizeof(Elf64_Dyn) <= s->sh_size; off += sizeof(Elf64_Dyn)) {
      const auto entry = at<Elf64_Dyn>(s->sh_offset + off);
      // DT_NULL ends the array; whatever follows it in the section is padding.
      if (entry.d_tag == DT_NULL) break;
      result.push_back(entry);
    }
    return result;
  }

  std::map<std::string, Symbol> dynamicSymbols() const {
    std::map<std::string, Symbol> result;
    // The section must exist, as the pointer is dereferenced unchecked.
    const Elf64_Shdr symtab = *section(".dynsym");
    // For a symbol table, sh_link is the index of the string table that holds its names.
    const Elf64_Shdr strtab = sections()[symtab.sh_link];
    // Starts at entry 1 because entry 0 is the reserved null symbol: undefined and nameless, it
    // would be taken for an import.
    for (uint64_t off = sizeof(Elf64_Sym); off < symtab.sh_size; off += sizeof(Elf64_Sym)) {
      const auto sym = at<Elf64_Sym>(symtab.sh_offset + off);
      result[cstring(strtab.sh_offset + sym.st_name)] = {
          unsigned(ELF64_ST_BIND(sym.st_info)), unsigned(ELF64_ST_TYPE(sym.st_info)),
          unsigned(ELF64_ST_VISIBILITY(sym.st_other)), sym.st_size, sym.st_value, sym.st_shndx != SHN_UNDEF};
    }
    return result;
  }

  std::vector<Elf64_Rela> relocations() const {
    std::vector<Elf64_Rela> result;
    for (const Elf64_Shdr& s : sections()) {
      // REL entries carry no addend and have another size, so they are reported rather than
      // parsed. The failure is not fatal, and the walk goes on.
      if (s.sh_type == SHT_REL) ADD_FAILURE() << "REL section " << sectionName(s);
      if (s.sh_type != SHT_RELA) continue;
      for (uint64_t off = 0; off < s.sh_size; off += sizeof(Elf64_Rela)) result.push_back(at<Elf64_Rela>(s.sh_offset + off));
    }
    return result;
  }

  // Contents of an allocated object at virtual address `address`.
  std::string bytesAt(uint64_t address, uint64_t size) const {
    // Finds the section that holds the whole range and turns the address into a file offset: with
    // sh_addr 0x2000 and sh_offset 0x1000, address 0x2010 is read at 0x1010. NOBITS sections have
    // no bytes in the file and are passed over. A range in no single section gives an empty
    // string.
    for (const Elf64_Shdr& s : sections()) {
      if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS && address >= s.sh_addr &&
          address + size <= s.sh_addr + s.sh_size) {
        return std::string(bytes_.data() + s.sh_offset + (address - s.sh_addr), size);
      }
    }
    return {};
  }

  // Reads up to the first NUL. The offset must lie inside the file with a NUL somewhere after it.
  std::string cstring(uint64_t offset) const { return std::string(bytes_.data() + offset); }
  const std::vector<char>& bytes() const { return bytes_; }

 private:
  // Copies the bytes out instead of casting a pointer, so the offset needs no alignment. A read
  // that would pass the end of the file gives a zeroed value.
  template <class T>
  T at(uint64_t offset) const {
    T value{};
    if (offset + sizeof(T) <= bytes_.size()) std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  std::vector<char> bytes_;
  Elf64_Ehdr header_{};
};

// Loaded at the first call and then shared by the tests, which only read it.
const ElfFile& Library() {
  static const ElfFile file(zinto::test::LibraryPath());
  return file;
}

// Macros rather than constants, so that the compiler can join them to the neighbouring literals in
// the export names.
#define FLATTEN "392b7b32333743504166fb9ca0945a4b"
#define CONVERT "e6ab3f957f2022d40db671289fd01a1e"

// What a symbol must look like in .dynsym. Functions carry size 0 here, as the test asks only that
// their real size is not zero.
struct Export {
  const char* name;
  unsigned bind;
  unsigned type;
  uint64_t size;  // checked for objects only
};

// Every symbol the library exports, and nothing else.
const Export kExports[] = {
    {"zinto.initialize", STB_GLOBAL, STT_FUNC, 0},
    {"zinto.initialize.externals." FLATTEN, STB_GLOBAL, STT_FUNC, 0},
    {"zinto.initialize.externals." CONVERT, STB_GLOBAL, STT_FUNC, 0},
    {"zinto.initialize.statics." FLATTEN, STB_GLOBAL, STT_FUNC, 0},
    {"zinto.initialize.statics." CONVERT, STB_GLOBAL, STT_FUNC, 0},
    {FLATTEN, STB_GLOBAL, STT_FUNC, 0},
    {CONVERT, STB_GLOBAL, STT_FUNC, 0},
    {"zinto.debug_query", STB_GLOBAL, STT_FUNC, 0},
    {"zinto.debug_query." FLATTEN, STB_GLOBAL, STT_FUNC, 0},
    {"zinto.debug_query." CONVERT, STB_GLOBAL, STT_FUNC, 0},
    {"zinto_abort_Ptr", STB_GLOBAL, STT_OBJECT, 8},
    {"Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange_Ptr", STB_GLOBAL, STT_OBJECT, 8},
    {"Plumo.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges_Ptr", STB_GLOBAL, STT_OBJECT, 8},
    {"Plumo.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected_Ptr", STB_GLOBAL,
     STT_OBJECT, 8},
    {"ParallelForJobStruct<FlattenImageInternalJob>::Execute", STB_WEAK, STT_FUNC, 0},
    {"ParallelForJobStruct<ConvertBufferJob>::Execute", STB_WEAK, STT_FUNC, 0},
    {"Plumo.Zinto.ZintoString.FormatBytes", STB_WEAK, STT_FUNC, 0},
    {"Plumo.Zinto.ZintoString.FormatInt32", STB_WEAK, STT_FUNC, 0},
    {"Plumo.Zinto.ZintoString.ConvertIntegerToString", STB_WEAK, STT_FUNC, 0},
    {"Plumo.Zinto.ZintoString.ConvertUnsignedIntegerToString", STB_WEAK, STT_FUNC, 0},
    {"Plumo.Zinto.ZintoString.FormatNumber", STB_WEAK, STT_FUNC, 0},
    {"Plumo.Zinto.ZintoString.FormatGeneral", STB_WEAK, STT_FUNC, 0},
    {"zinto.memcpy.inline.AVX2.i64", STB_WEAK, STT_FUNC, 0},
    {"zinto.memset.inline.AVX2.i32", STB_WEAK, STT_FUNC, 0},
    {"Plumo.Zinto.ZintoString.InfinityString", STB_GLOBAL, STT_OBJECT, 16},
    {"Plumo.Zinto.ZintoString.NanString", STB_GLOBAL, STT_OBJECT, 16},
    {"Plumo.Zinto.ZintoString.logTable", STB_GLOBAL, STT_OBJECT, 16},
    {"Plumo.Zinto.ZintoString.g_PowerOf10_U32", STB_GLOBAL, STT_OBJECT, 16},
    {"NativeArray<IntPtr>.FailOutOfRangeError", STB_WEAK, STT_FUNC, 0},
    {"NativeArray<int2>.FailOutOfRangeError", STB_WEAK, STT_FUNC, 0},
    {"NativeArray<int4>.FailOutOfRangeError", STB_WEAK, STT_FUNC, 0},
    {"NativeArray<LayerGroupData>.FailOutOfRangeError", STB_WEAK, STT_FUNC, 0},
    // Pieces of the range-failure message, each with its NUL.
    {"NativeArray.FailOutOfRangeError.Index", STB_GLOBAL, STT_OBJECT, 7},
    {"NativeArray.FailOutOfRangeError.OutOfRangeOf", STB_GLOBAL, STT_OBJECT, 22},
    {"NativeArray.FailOutOfRangeError.Length", STB_GLOBAL, STT_OBJECT, 10},
    {"NativeArray.FailOutOfRangeError.OutOfRestrictedRange", STB_GLOBAL, STT_OBJECT, 46},
    {"NativeArray.FailOutOfRangeError.Ellipsis", STB_GLOBAL, STT_OBJECT, 4},
    {"NativeArray.FailOutOfRangeError.InReadWriteBuffer", STB_GLOBAL, STT_OBJECT, 23},
};

// The exported NUL-terminated strings: each holds exactly its text.
const char* const kStrings[] = {
    "zinto_abort",
    "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange",
    "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges",
    "Plumo.Collections.LowLevel.Unsafe.AtomicSafetyHandle::CheckReadAndThrowNoEarlyOut_Injected",
    "System.IndexOutOfRangeException",
    "System.ArgumentNullException",
    "destination",
    "source",
    ("ReadWriteBuffers are restricted to only read & write the element at the job index. You can use double "
     "buffering strategies to avoid race conditions due to reading & writing in parallel to the same elements from "
     "a job."),
};

TEST(Elf, IsAnX86_64SharedObjectWithItsSoname) {
  const ElfFile& elf = Library();
  ASSERT_EQ(std::memcmp(elf.header().e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(elf.header().e_type, ET_DYN);
  EXPECT_EQ(elf.header().e_machine, EM_X86_64);
  // Copied, not kept as a pointer: dynamic() below looks up its own section and would overwrite
  // the shared slot with the header of .dynamic.
  const Elf64_Shdr dynstr = *elf.section(".dynstr");
  int sonames = 0;
  for (const Elf64_Dyn& d : elf.dynamic()) {
    if (d.d_tag == DT_SONAME) {
      ++sonames;
      // The value of DT_SONAME is an offset into .dynstr, not an address.
      EXPECT_EQ(elf.cstring(dynstr.sh_offset + d.d_un.d_val), "3476d9283757a97e95081e5cd39273c2.so");
    }
  }
  // Without the count, a library with no soname would pass the loop unnoticed.
  EXPECT_EQ(sonames, 1);
}

TEST(Elf, NeedsNothingAndRunsNothingAtLoad) {
  const ElfFile& elf = Library();
  for (const Elf64_Dyn& d : elf.dynamic()) {
    // Besides needed libraries and load-time code, this bars relocations that patch read-only
    // segments (DT_TEXTREL), PLT relocations (DT_JMPREL) and version demands on other libraries
    // (DT_VERNEED).
    for (auto tag : {DT_NEEDED, DT_INIT, DT_FINI, DT_INIT_ARRAY, DT_FINI_ARRAY, DT_PREINIT_ARRAY, DT_TEXTREL,
                     DT_JMPREL, DT_VERNEED}) {
      EXPECT_NE(d.d_tag, tag) << "dynamic tag " << tag;
    }
  }
  // Section names are checked as well because some of these, such as .ctors and .tdata, have no
  // counterpart among the tags above.
  for (const Elf64_Shdr& s : elf.sections()) {
    const std::string name = elf.sectionName(s);
    for (const char* banned : {".init", ".fini", ".init_array", ".fini_array", ".preinit_array", ".ctors", ".dtors",
                               ".plt", ".tbss", ".tdata", ".interp"}) {
      EXPECT_NE(name, banned);
    }
  }
  for (const Elf64_Phdr& p : elf.segments()) {
    EXPECT_NE(p.p_type, PT_INTERP);
    EXPECT_NE(p.p_type, PT_TLS);
    if (p.p_type == PT_GNU_STACK) {
      EXPECT_EQ(p.p_flags & PF_X, 0u) << "executable stack";
    }
    if (p.p_type == PT_LOAD) {
      EXPECT_FALSE((p.p_flags & PF_W) && (p.p_flags & PF_X)) << "writable code";
    }
  }
}

TEST(Elf, ImportsNoSymbolAndRelocatesOnlyRelative) {
  for (const auto& [name, symbol] : Library().dynamicSymbols()) EXPECT_TRUE(symbol.defined) << "imports " << name;
  // A relative relocation is the load base plus an addend, so the loader can apply it without
  // looking up a symbol.
  for (const Elf64_Rela& r : Library().relocations()) EXPECT_EQ(ELF64_R_TYPE(r.r_info), R_X86_64_RELATIVE);
}

TEST(Elf, ExportsExactlyTheProtocol) {
  // A private copy, used as a checklist: every export found is erased, so what is left at the end
  // is either a string or unexpected.
  std::map<std::string, Symbol> symbols = Library().dynamicSymbols();
  for (const Export& e : kExports) {
    auto it = symbols.find(e.name);
    if (it == symbols.end()) {
      ADD_FAILURE() << "missing export " << e.name;
      // Skips the rest, since `it` is the end iterator and may be neither dereferenced nor erased.
      continue;
    }
    const Symbol& s = it->second;
    EXPECT_EQ(s.bind, e.bind) << e.name;
    EXPECT_EQ(s.type, e.type) << e.name;
    EXPECT_EQ(s.visibility, unsigned{STV_DEFAULT}) << e.name;
    EXPECT_TRUE(s.defined) << e.name;
    if (e.type == STT_OBJECT) {
      EXPECT_EQ(s.size, e.size) << e.name;
    }
    if (e.type == STT_FUNC) {
      EXPECT_GT(s.size, 0u) << e.name;
    }
    // Must come last, because `s` refers into the erased element.
    symbols.erase(it);
  }
  // What remains must be the exported strings, each exactly its text.
  std::map<std::string, bool> strings;
  for (const char* text : kStrings) strings[text] = false;
  for (const auto& [name, s] : symbols) {
    // rfind from position 0 can match only at the start, which makes it a prefix test. The prefix
    // is 13 characters long, hence substr(13) below.
    ASSERT_EQ(name.rfind("zinto.string.", 0), 0u) << "unexpected export " << name;
    const std::string hex = name.substr(13);
    EXPECT_EQ(hex.size(), 32u) << name;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(s.bind, unsigned{STB_GLOBAL}) << name;
    EXPECT_EQ(s.type, unsigned{STT_OBJECT}) << name;
    EXPECT_EQ(s.visibility, unsigned{STV_DEFAULT}) << name;
    // The symbol's size counts the NUL: "source" is exported with 7 bytes and compared as 6. Since
    // the string is built with its length, an embedded NUL would stay in the text and miss the
    // list.
    const std::string bytes = Library().bytesAt(s.value, s.size);
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_EQ(bytes.back(), '\0') << name;
    const std::string text = bytes.substr(0, bytes.size() - 1);
    // Stops the test on an unknown text, before operator[] below could add it to the map as a new
    // entry.
    ASSERT_TRUE(strings.count(text)) << name << " holds unexpected text '" << text << "'";
    EXPECT_FALSE(strings[text]) << "exported twice: " << text;
    strings[text] = true;
  }
  for (const auto& [text, seen] : strings) EXPECT_TRUE(seen) << "no exported string '" << text << "'";
}

TEST(Elf, WritableStateIsTheFourServicePointers) {
  const ElfFile& elf = Library();
  // Without a PT_GNU_RELRO segment both stay 0, and every writable section of nonzero size is
  // counted.
  uint64_t relroBegin = 0, relroEnd = 0;
  for (const Elf64_Phdr& p : elf.segments()) {
    if (p.p_type == PT_GNU_RELRO) relroBegin = p.p_vaddr, relroEnd = p.p_vaddr + p.p_memsz;
  }
  uint64_t writable = 0;
  for (const Elf64_Shdr& s : elf.sections()) {
    // A section must lie wholly inside the region to be exempt; the loader makes that region
    // read-only once it has relocated it.
    const bool inRelro = s.sh_addr >= relroBegin && s.sh_addr + s.sh_size <= relroEnd;
    if ((s.sh_flags & SHF_ALLOC) && (s.sh_flags & SHF_WRITE) && !inRelro) writable += s.sh_size;
  }
  // Four pointers of 8 bytes. Only section sizes are summed, so padding between sections does not
  // count.
  EXPECT_EQ(writable, 32u);
  const auto symbols = elf.dynamicSymbols();
  for (const char* name : {"zinto_abort_Ptr", "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange_Ptr"}) {
    // The sum does not show which data is writable, so two of the pointers are looked up by name;
    // at() throws if one is missing.
    const uint64_t address = symbols.at(name).value;
    EXPECT_FALSE(address >= relroBegin && address < relroEnd) << name << " is read-only after relocation";
  }
}

// The functions of the library that hold AVX-512 instructions: those with an
// EVEX prefix (the byte 0x62 after any legacy prefixes; BOUND, its other
// meaning, does not exist in 64-bit code) or an opmask register operand.
std::set<std::string> FunctionsUsingAvx512(const char* path) {
  std::set<std::string> functions;
  // -w keeps each instruction on one line; otherwise long encodings would continue on a second
  // line.
  FILE* pipe = popen(("objdump -d -w " + std::string(path)).c_str(), "r");
  // The empty set does not pass silently: the caller expects at least one function.
  if (!pipe) return functions;
  // The greedy group runs to the last ">:" of the line, so names that contain it, such as
  // "ParallelForJobStruct<ConvertBufferJob>::Execute", are captured whole.
  const std::regex function("^[0-9a-f]+ <(.+)>:$");
  const std::regex instruction("^ *[0-9a-f]+:\t([0-9a-f ]+)\t(.*)$");
  const std::regex opmask("%k[0-7]");
  std::string current;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    // regex_match must match the entire line, and the newline that fgets keeps would prevent that.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::smatch m;
    if (std::regex_match(text, m, function)) {
      current = m[1];
    } else if (std::regex_match(text, m, instruction)) {
      std::istringstream bytes(m[1].str());
      std::string byte;
      // Leaves the first byte that is not a legacy prefix in `byte`: "67 62 f1" stops at 62, "c5
      // fd 6f" at c5.
      while (bytes >> byte && std::set<std::string>{"66", "67", "f2", "f3", "2e", "3e", "26", "36", "64", "65"}.count(byte)) {
      }
      // The opmask test is needed because instructions such as kmovw have a VEX prefix, not an
      // EVEX one, so their first byte does not give them away.
      if (byte == "62" || std::regex_search(m[2].str(), opmask)) functions.insert(current);
    }
  }
  // Also catches a missing objdump, for which the shell returns a nonzero status.
  EXPECT_EQ(pclose(pipe), 0) << "objdump failed on " << path;
  return functions;
}

// The library runs on every AVX2 processor: only the sixteen-lane jobs,
// which run where the lane choice finds AVX-512F, hold AVX-512 code.
TEST(Elf, OnlyTheSixteenLaneJobsUseAvx512) {
  const std::set<std::string> functions = FunctionsUsingAvx512(zinto::test::LibraryPath());
  // An empty set would make the loop below pass without checking anything.
  EXPECT_FALSE(functions.empty()) << "no AVX-512 code at all";
  for (const std::string& name : functions) EXPECT_NE(name.find("SixteenLanes"), std::string::npos) << name;
}

// The eight-lane test copy runs the shipped code: the files differ only in
// the top byte of the lane choice's XCR0 mask, 0x00 here and 0x80 there, in
// its two instructions in each of the two drivers.
TEST(Elf, TheEightLaneTestCopyDiffersOnlyInTheLaneChoice) {
  const std::vector<char>& shipped = Library().bytes();
  const ElfFile copy(ZINTO_EIGHT_LANE_LIBRARY_PATH);
  // Fatal, because the loop uses the same index for both files.
  ASSERT_EQ(copy.bytes().size(), shipped.size());
  int differences = 0;
  for (size_t k = 0; k < shipped.size(); ++k) {
    if (shipped[k] == copy.bytes()[k]) continue;
    ++differences;
    // The cast matters where char is signed: there the byte 0x80 would be -128 and never equal
    // 128.
    EXPECT_EQ(uint8_t(shipped[k]), 0x00) << "offset " << k;
    EXPECT_EQ(uint8_t(copy.bytes()[k]), 0x80) << "offset " << k;
  }
  // One byte in each of two instructions, in each of two drivers: 2 * 2 = 4.
  EXPECT_EQ(differences, 4);
}

}  // namespace
