// Dumps of boxgauge: the dump folder, the request that key 'd' makes and the
// frame step serves, the dump's number and file names, and the files: raw
// 16-bit images, ASCII PLY point clouds and, in depth-and-colour mode, BMP
// images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace boxgauge {

struct AppState;

// The process's current working directory; "" when it cannot be read (it was
// removed, for one), with the reason in *reason when given.
std::string get_work_dir(std::string* reason = nullptr);
// The dump folder under `work`: work + "/dump/".
std::string dump_dir_for(const std::string& work);
// Creates every prefix of `path` that ends in '/' and does not exist yet; a
// last component without a trailing '/' is not created. 0 on success, -1 at the
// first folder that cannot be created, with "cannot create <prefix> (<reason>)"
// in *failure when given.
int make_dirs(std::string path, std::string* failure = nullptr);

// Start-up: the state's work_dir, dump_dir and the dump folder. A working
// directory that cannot be read leaves dump_dir empty: the folder is never
// made elsewhere (a relative or empty path would put it under the filesystem
// root or wherever the process happens to be). What went wrong is kept in
// dump_dir_problem for the dumps.
void set_up_dump_folder(AppState& state);
// "" when dumps can be written into the state's dump_dir; otherwise the first
// step that failed, with its reason: the working directory could not be read,
// or the dump folder could not be made (then it is tried again first).
std::string dump_folder_problem(AppState& state);

// ---- names
//
// Every file of a dump is named by the dump's number, "_" and the rest, which
// tells the files of one dump apart: the bases below start so, and
// first_free_dump_number reads a number back by the same rule.

// n + "_" + w + "-" + h: the start of the depth-and-infrared dump names.
std::string ir_dump_base(int n, int w, int h);
// n + "_" + w + "x" + h + "-" + t: the start of the depth-and-colour dump names.
std::string rgbd_dump_base(int n, int w, int h, std::time_t t);

// The files of a depth-and-infrared dump.
enum class IrDumpFile { kPointCloud, kDepth, kInfrared };
// The path of one file of the dump being served: the state's dump_dir,
// ir_dump_base with its dump_count, and "_cloudpoint.ply", "_depth.raw" or
// "_IR.raw".
std::string ir_dump_path(const AppState& state, IrDumpFile file, int w, int h);

// The first dump number from `from` on whose files would all be new: no entry
// of `dir` starts with that number and "_". A dump never overwrites one made
// earlier, by this run, an earlier run or another instance in the same folder.
// `from` itself when the folder cannot be read.
int first_free_dump_number(const std::string& dir, int from);

// A dump number held by this process while it writes the files of one dump.
//
// Several programs may dump into one folder. Each takes the first number that
// no file has (first_free_dump_number), but between that choice and its writes
// another may take the same number. So the number is claimed before any file
// of its dump is written, by making the hidden file ".<n>.claim" in the dump
// folder exclusively (O_CREAT | O_EXCL: of all who try to make one name, the
// filesystem lets exactly one succeed), and given back by removing that file
// once the dump's files have their names. Then:
//   - two writers never hold one number at once: the second one's exclusive
//     creation fails, and it tries the next free number;
//   - a writer never takes a number whose dump is already written: having made
//     the claim, it looks for files of that number again. A writer that held
//     the number before gave it back only after its files had their names, so
//     they are seen now, and the claim is given back and the next number
//     tried.
// So every file of a dump carries the one number its writer held, and no
// other writer's file carries it. A claim left by a process that died keeps
// its number from being used; the number is skipped, nothing is lost.
class DumpClaim {
 public:
  // Claims the first free number from `from` on in `dir` (the dump folder,
  // ending in '/'). Where no claim can be made (the folder is gone or may not
  // be written), number() is the first free number that no claim holds (the
  // claims there are still seen), unclaimed: the dump's writes then fail, or
  // take their names only where no file has them, and say so.
  DumpClaim(const std::string& dir, int from);
  ~DumpClaim();
  DumpClaim(const DumpClaim&) = delete;
  DumpClaim& operator=(const DumpClaim&) = delete;

  int number() const { return number_; }
  bool held() const { return !claim_path_.empty(); }

  // A claim is given up after this many numbers that could not be claimed or
  // were found taken. Each of them is a number that another writer holds or
  // wrote during this call, or one that a dead writer's claim blocks: a
  // thousand of those means the folder is not one where claims work (never
  // the case for a few programs dumping side by side).
  static constexpr int kMaxAttempts = 1000;

 private:
  int number_ = 0;
  std::string claim_path_;  // the claim file; empty when none is held
};

// ---- the request
//
// Key 'd' asks for a dump; the state's save_request then stays set until a
// frame step serves it or it is given up, and its dump_count is the number of
// the next dump. Only these functions change the two.

// Key 'd': sets save_request, unless nothing could be written: then it is said
// at once ("dump failed: " and the dump folder's problem, or "dump not
// written: " and `no_frame`, why no frame is to come; "" while frames come).
void ask_for_dump(AppState& state, const std::string& no_frame);
// A pending request that no frame will serve (the frames stopped, the program
// ends) is dropped, with "dump not written: " and `why`; without one, nothing.
void give_up_dump(AppState& state, const std::string& why);
// give_up_dump when the program ends, however it ends.
void give_up_dump_at_the_end(AppState& state);

// One frame step, as far as the dump request goes. A step that begins with a
// request pending claims the dump's number (DumpClaim) and makes it the state's
// dump_count, so that every file the step and its views write carries it, and
// holds the claim until the step ends. finish(), once the step has handed its
// frames on, ends the request: the next dump takes the next number. A step
// that ends without finish() leaves the request pending for the next one.
class DumpPass {
 public:
  explicit DumpPass(AppState& state);
  DumpPass(const DumpPass&) = delete;
  DumpPass& operator=(const DumpPass&) = delete;

  void finish();

 private:
  AppState& state_;
  std::optional<DumpClaim> claim_;  // held while a request is served
};

// What became of a file write: written whole, or not written, with the reason.
struct WriteResult {
  bool written = false;
  std::string reason;  // why not; empty when written

  static WriteResult done() { return {true, {}}; }
  static WriteResult failed(std::string why) { return {false, std::move(why)}; }
};

// Every dump file is written through here, whole or not at all: the bytes go
// to a new hidden file in the same folder, which takes `path` as a second name
// only once it is complete and closed, and only if no file has that name (an
// earlier dump is never replaced); then the hidden name goes. So a file under
// a dump name is always complete, even when the process is killed while it
// writes (a hidden ".<name>.<pid>-<n>.part" may then stay behind).
WriteResult write_new_file(const std::string& path, const void* data, std::size_t size);
// The line printed for a dump file that could not be written.
void report_unwritten(const std::string& path, const std::string& reason);

// The nine header lines of the PLY file for w x h points, each ending in '\n'.
std::string ply_header(int w, int h);
// The vertex lines: "x y z\n" per point, each float cut toward zero to an int;
// the first 2 * w points (the two top image rows) are written as "0 0 0".
std::string ply_body(const float* vertices, int w, int h);
// Writes header and body to `path`, then prints the path; a file that cannot
// be written gets the line of report_unwritten instead. True when written.
bool save_ply(const float* vertices, int w, int h, const std::string& path);

// Writes w * h 16-bit samples to `path`, little-endian whatever the host's
// byte order, then prints the path; a file that cannot be written gets the
// line of report_unwritten instead. True when written.
bool save_raw(const std::string& path, const uint16_t* samples, int w, int h);

// The three depth-and-colour files in `dir` with base rgbd_dump_base(n, w, h, t):
// "_depth.raw", "_rgb.bmp" (colour) and "_rgbd_result.bmp" (masked colour).
// Prints "save depth:", "save rgb:" and "save rgbd:" lines, in this order, for
// the files written and the line of report_unwritten for the others.
void save_rgbd_files(const std::string& dir, int n, std::time_t t, const uint16_t* depth,
                     const cv::Mat& color, const cv::Mat& masked, int w, int h);
// save_rgbd_files into the state's dump_dir with n = its dump_count at the
// current time.
void save_rgbd(const AppState& state, const uint16_t* depth, const cv::Mat& color, const cv::Mat& masked, int w,
               int h);

}  // namespace boxgauge
