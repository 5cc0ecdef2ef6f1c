// The model file: its exact lines, loading it back in both retrieval modes,
// and the reader's rejection of malformed files.
#include "local/model_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "covertree/node_pool.h"
#include "covertree/queries.h"
#include "data/reader.h"
#include "local/local_machine.h"
#include "local/machine_model.h"
#include "local/train_local.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

// A dataset read from text, freed with its vectors.
struct dataset {
  sample_set set;
  dataset(const temp_dir& dir, const std::string& name, const std::string& text) {
    write_file(dir.file(name), text);
    read_dataset(dir.file(name).c_str(), &set);
  }
  explicit dataset(const std::string& path) { read_dataset(path.c_str(), &set); }
  ~dataset() { free_dataset(&set); }
};

std::string example(const char* name) { return std::string(LKM_SOURCE_DIR) + "/examples/" + name; }

// Four points on a line at 0, 0, 1 and 3 (plus a constant feature): the
// second coincides with the first, so every node of the first point's chain
// holds two points.
const char* const line_points =
    "1 4:0.5 9:1\n"
    "-1 4:0.5 9:1\n"
    "1 4:1.5 9:1\n"
    "-1 4:3.5 9:1\n";

TEST(ModelFileWriter, WritesHeaderPointTableAndLevelsLineByLine) {
  temp_dir dir;
  dataset data(dir, "line.txt", line_points);
  svm_settings settings;
  settings.kernel_type = LINEAR;
  machine_model m(new cover_tree(&settings, 0, true));
  sample_set* prob = add_points(m.tree.get(), &data.set);
  m.K = 4;
  m.KP = 2;
  prob->k_rank[0] = 0;
  prob->lpm_ind[0] = 0;

  ASSERT_TRUE(write_model_file(&m, dir.file("m").c_str()));
  EXPECT_EQ(read_file(dir.file("m")),
            "COVER TREE version 0.5\n"
            "PEN 0\n"
            "n_points 4\n"
            "rt_min_lev -1\n"
            "rt_max_lev 2\n"
            "n_local_probs 0\n"
            "K 4\n"
            "KP 2\n"
            "svm_type 0\n"
            "kernel_type 0\n"
            "1 0 0 3 4:0.5 9:1 0:1.25 \n"
            "-1 -1 -1 3 4:0.5 9:1 -1:1.25 \n"
            "1 -1 -1 3 4:1.5 9:1 -2:3.25 \n"
            "-1 -1 -1 3 4:3.5 9:1 -3:13.25 \n"
            "\n"
            "\n LEVEL 2 - 1\n"
            "2 0 1 2 0\n"
            "\n"
            "\n LEVEL 1 - 2\n"
            "2 0 1 1 0\n"
            "1 3 -1 3\n"
            "\n"
            "\n LEVEL 0 - 1\n"
            "2 0 1 2 0\n"
            "\n"
            "\n LEVEL -1 - 2\n"
            "2 0 1 -1 0\n"
            "1 2 -1 1\n"
            "\n"
            "MODELS\n");
}

TEST(ModelFileWriter, WritesKernelKeysOnlyForKernelsThatUseThem) {
  struct kernel_case {
    int kernel_type;
    const char* keys;  // the lines after "kernel_type"
  };
  const kernel_case cases[] = {
      {LINEAR, "kernel_type 0\n1 "},
      {POLY, "kernel_type 1\ndegree 3\ngamma 0.25\ncoef0 1.5\n1 "},
      {RBF, "kernel_type 2\ngamma 0.25\n1 "},
  };
  temp_dir dir;
  dataset data(dir, "line.txt", line_points);
  for (const kernel_case& c : cases) {
    svm_settings settings;
    settings.kernel_type = LINEAR;
    machine_model m(new cover_tree(&settings, 0, true));
    add_points(m.tree.get(), &data.set);
    settings.kernel_type = c.kernel_type;
    settings.gamma = 0.25;
    settings.coef0 = 1.5;
    ASSERT_TRUE(write_model_file(&m, dir.file("m").c_str()));
    EXPECT_NE(read_file(dir.file("m")).find(c.keys), std::string::npos) << c.kernel_type;
  }
}

TEST(ModelFileWriter, ReportsAFileThatCannotBeCreated) {
  temp_dir dir;
  dataset data(dir, "line.txt", line_points);
  svm_settings settings;
  machine_model m(new cover_tree(&settings, 0, true));
  add_points(m.tree.get(), &data.set);
  EXPECT_FALSE(write_model_file(&m, dir.file("no/such/dir/m").c_str()));
}

// A machine trained on the example data and its model file.
class TrainedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    lkm.param = &settings;
    lkm.K = 50;
    lkm.KP = 25;
    lkm.silent = true;
    settings.probability_estimates = 1;
    machine = new local_machine(&lkm, &train.set);
    testing::internal::CaptureStdout();  // the engine's own progress text
    train_local_models(machine);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(write_model_file(machine->model.get(), path.c_str()));
  }
  void TearDown() override { delete machine; }

  // A fresh predictor-side model loaded from the model file.
  machine_model* load(int retrieval_mode, bool silent = true) {
    auto* m = new machine_model(new cover_tree(nullptr, -1, silent), retrieval_mode);
    EXPECT_TRUE(read_model_file(m, path.c_str()));
    return m;
  }
  static void unload(machine_model* m) {
    svm_settings* p = m->tree->param;
    delete m;
    std::free(p);
  }
  static int nearest_id(const machine_model* m, sparse_feature* x) {
    tree_search search(*m->tree);
    prepare_query(*m->tree, search, x);
    return sample_id(nearest_node(*m->tree, search, x)->x()[0]);
  }
  static const trained_svm* model_of(const machine_model* m, int id) {
    return m->local_models[m->points()->lpm_ind[id]];
  }

  temp_dir dir;
  std::string path = dir.file("model");
  dataset train{example("train.txt")};
  dataset test{example("test.txt")};
  svm_settings settings;
  lkm_param lkm;
  local_machine* machine = nullptr;
};

TEST_F(TrainedModel, StoredTreeComesBackWithoutComputingADistance) {
  machine_model* loaded = load(0);
  EXPECT_EQ(loaded->tree->dist_count, 0);
  ASSERT_EQ(loaded->points()->count, train.set.count);
  EXPECT_EQ(loaded->n_local_probs, machine->model->n_local_probs);
  EXPECT_EQ(loaded->K, machine->model->K);
  EXPECT_EQ(loaded->KP, machine->model->KP);
  for (int i = 0; i < train.set.count; ++i) {
    EXPECT_EQ(loaded->points()->lpm_ind[i], machine->prob->lpm_ind[i]);
    EXPECT_EQ(loaded->points()->k_rank[i], machine->prob->k_rank[i]);
  }
  unload(loaded);
}

TEST_F(TrainedModel, LoadedModelPredictsAsTheTrainedMachine) {
  machine_model* loaded = load(0);
  // Every training point is routed to itself, hence to its own model.
  for (int i = 0; i < train.set.count; ++i) {
    sparse_feature* x = train.set.x[i];
    ASSERT_EQ(nearest_id(loaded, x), i);
    EXPECT_EQ(predict_label(model_of(loaded, i), x), predict_label(model_of(machine->model.get(), i), x));
  }
  for (int i = 0; i < test.set.count; ++i) {
    sparse_feature* x = test.set.x[i];
    const int id = nearest_id(machine->model.get(), x);
    ASSERT_EQ(nearest_id(loaded, x), id) << "test point " << i;
    EXPECT_EQ(predict_label(model_of(loaded, id), x), predict_label(model_of(machine->model.get(), id), x));
  }
  unload(loaded);
}

TEST_F(TrainedModel, CenterModeKeepsTheCentresInFileOrderAndEveryModelIndex) {
  testing::internal::CaptureStdout();
  machine_model* loaded = load(1, false);
  const std::string out = testing::internal::GetCapturedStdout();
  const int n = machine->model->n_local_probs;
  EXPECT_NE(out.find("N_LOCAL_PROBS " + std::to_string(n) + ", NC " + std::to_string(n) + "\n"),
            std::string::npos)
      << out;

  const sample_set* centres = loaded->points();
  ASSERT_EQ(centres->count, n);
  int c = 0;
  for (int i = 0; i < train.set.count; ++i) {
    EXPECT_EQ(centres->lpm_ind[i], machine->prob->lpm_ind[i]);
    if (machine->prob->k_rank[i] == 0) {
      ASSERT_LT(c, n);
      EXPECT_EQ(sample_id(centres->x[c]), i);
      EXPECT_EQ(centres->y[c], train.set.y[i]);
      ++c;
    }
  }
  // A centre is its own nearest centre and routes to its own problem.
  for (int k = 0; k < n; ++k) {
    sparse_feature* x = train.set.x[sample_id(centres->x[k])];
    EXPECT_EQ(nearest_id(loaded, x), sample_id(centres->x[k]));
  }
  unload(loaded);
}

// Points beyond 2 * BASE^49 of the first raise the top above level 50; the
// loaded tree must get the radii of every level it spans, and then finds
// each point where the built tree does. With PEN 10 that reach is about 44,
// so the points stay small enough for the file's 8 digits to keep them and
// their self values exact.
TEST(ModelFileReader, TreeAboveLevelFiftyGetsTheRadiiOfItsLevels) {
  temp_dir dir;
  std::string text;
  for (int i = 0; i < 12; ++i) text += "1 1:" + std::to_string((i < 6 ? 0 : 100) + i % 6) + "\n";
  dataset data(dir, "far.txt", text);
  svm_settings settings;
  machine_model built(new cover_tree(&settings, 10, true));
  sample_set* prob = add_points(built.tree.get(), &data.set);
  ASSERT_GT(built.tree->tree->rt_max_lev, 50);
  for (int i = 0; i < prob->count; ++i) prob->lpm_ind[i] = 0;
  built.n_local_probs = 0;
  ASSERT_TRUE(write_model_file(&built, dir.file("m").c_str()));
  // A file without sections still needs its one problem for the reader.
  // Nor were K and KP set.
  std::string file = read_file(dir.file("m"));
  file.replace(file.find("\nK 0\nKP 0\n"), 10, "\nK 1\nKP 1\n");
  write_file(dir.file("m"), file.replace(file.find("n_local_probs 0"), 15, "n_local_probs 1") + "svm_type c_svc\n"
             "kernel_type rbf\ngamma 1\nnr_class 2\ntotal_sv 1\nrho 0\nlabel 1 -1\nnr_sv 1 0\nSV\n1 0 \n");

  machine_model loaded(new cover_tree(nullptr, -1, true));
  ASSERT_TRUE(read_model_file(&loaded, dir.file("m").c_str()));
  EXPECT_EQ(loaded.tree->tree->rt_max_lev, built.tree->tree->rt_max_lev);
  EXPECT_GE(loaded.tree->pows_count, loaded.tree->tree->rt_max_lev + loaded.tree->PEN + 251);
  tree_search built_search(*built.tree), loaded_search(*loaded.tree);
  for (int i = 0; i < prob->count; ++i) {
    sparse_feature* x = data.set.x[i];
    prepare_query(*built.tree, built_search, x);
    const ct_node* want = nearest_node(*built.tree, built_search, x);
    prepare_query(*loaded.tree, loaded_search, x);
    const ct_node* got = nearest_node(*loaded.tree, loaded_search, x);
    EXPECT_EQ(sample_id(got->x()[0]), sample_id(want->x()[0])) << "point " << i;
  }
  std::free(loaded.tree->param);
}

TEST_F(TrainedModel, UnopenableFileLoadsNothing) {
  machine_model m(new cover_tree(nullptr, -1, true));
  EXPECT_FALSE(read_model_file(&m, dir.file("missing").c_str()));
  EXPECT_EQ(m.tree->tree, nullptr);
}

// The reader's core hands its failure back: the message, its stream and the
// section's note, with the process still running and the partial load
// released as a full one.
TEST_F(TrainedModel, CoreReportsTheFailureToItsCaller) {
  const std::string good = read_file(path);
  const struct {
    const char* what;
    std::string content;
    std::string message;
    bool on_stdout;
    std::string note;
  } cases[] = {
      {"wrong version", "COVER TREE version 0.6\n", "bad file: Wrong cover type version (line: COVER TREE version 0.6\n\n)",
       false, ""},
      {"unknown key", good.substr(0, good.rfind("\ntotal_sv ")) + "\ntotal_SV 1\n", "Error n svm_load_model2\n", true,
       "unknown text in model file: [total_SV]\n"},
      {"cut file", good.substr(0, good.size() - 1), "Error n svm_load_model2\n", true, ""},
      {"empty file", "", "bad file: Wrong input format at line: \n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.file("bad"), c.content);
    std::FILE* f = std::fopen(dir.file("bad").c_str(), "r");
    ASSERT_NE(f, nullptr);
    auto* m = new machine_model(new cover_tree(nullptr, -1, true));
    read_failure failure;
    EXPECT_FALSE(read_model_stream(m, f, "bad", &failure));
    std::fclose(f);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.on_stdout, c.on_stdout);
    EXPECT_EQ(failure.note, c.note);
    unload(m);
  }
}

// A model file from a pipe, which cannot seek, loads as from the file.
TEST_F(TrainedModel, StreamThatCannotSeekLoadsTheSame) {
  std::FILE* pipe = popen(("cat '" + path + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  auto* m = new machine_model(new cover_tree(nullptr, -1, true));
  read_failure failure;
  EXPECT_TRUE(read_model_stream(m, pipe, "pipe", &failure)) << failure.message;
  pclose(pipe);
  machine_model* from_file = load(0);
  EXPECT_EQ(m->n_local_probs, from_file->n_local_probs);
  ASSERT_EQ(m->stored_points->count, from_file->stored_points->count);
  for (int i = 0; i < test.set.count; i += 7)
    EXPECT_EQ(nearest_id(m, test.set.x[i]), nearest_id(from_file, test.set.x[i])) << i;
  unload(m);
  unload(from_file);
}

// Each malformed variant of a valid file ends the reader with status 1 and
// its message (standard output is folded into standard error here).
TEST_F(TrainedModel, MalformedFilesEndWithStatusOne) {
  const std::string good = read_file(path);
  auto replace_first = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const size_t points_start = good.find("gamma -0.5\n") + 11;
  const std::string first_point = good.substr(points_start, good.find('\n', points_start) - points_start);
  const size_t level_at = good.find("\n LEVEL ");
  const std::string first_level_line =
      good.substr(level_at + 1, good.find('\n', level_at + 1) - level_at);

  // The point line with one of its blank-separated fields replaced: 0 the
  // label, 1 the rank, 2 the model index, 3 the element count, 4 on the
  // elements.
  auto with_field = [](const std::string& line, int field, const std::string& text) {
    size_t a = 0;
    for (int f = 0; f < field; ++f) a = line.find(' ', a) + 1;
    return line.substr(0, a) + text + line.substr(line.find(' ', a));
  };
  auto with_model_index = [&](const std::string& line, const std::string& index) {
    return with_field(line, 2, index);
  };
  auto point_with = [&](int field, const std::string& text) {
    return replace_first(first_point, with_field(first_point, field, text));
  };
  const size_t node_at = level_at + 1 + first_level_line.size();
  const std::string first_node_line = good.substr(node_at, good.find('\n', node_at) + 1 - node_at);
  const std::string two_nodes_level = first_level_line.substr(0, first_level_line.rfind('-')) + "- 2\n";
  auto replace_last = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The header's level lines with another value.
  auto header_line = [&](const std::string& key) {
    const size_t at = good.find(key + " ");
    return good.substr(at, good.find('\n', at) - at);
  };
  const int min_lev = std::atoi(header_line("rt_min_lev").c_str() + 11);
  const int max_lev = std::atoi(header_line("rt_max_lev").c_str() + 11);
  auto with_level = [&](const std::string& key, int value) {
    return replace_first(header_line(key) + "\n", key + " " + std::to_string(value) + "\n");
  };

  struct bad_file {
    const char* what;
    std::string content;
    std::string message;  // regular expression
  };
  const bad_file cases[] = {
      {"wrong version", replace_first("version 0.5", "version 0.6"),
       "file: Wrong cover type version \\(line: COVER TREE version 0.6"},
      {"header key", replace_first("PEN 1\n", "PEM 1\n"), "file: Wrong input format at line: PEM 1"},
      // a table of radii for this relaxation would take 800 MB
      {"relaxation beyond the bound", replace_first("PEN 1\n", "PEN 100000000\n"),
       "file: Wrong input format at line: PEN 100000000"},
      {"missing point label", replace_first(first_point, "x" + first_point.substr(first_point.find(' '))),
       "Error in loading Cover Tree"},
      {"malformed element", replace_first(first_point, first_point.substr(0, first_point.find(':')) + "-x"),
       "Wrong input format at line 1\n"},
      {"more elements than counted", replace_first(first_point + "\n", first_point + "5:1 \n"),
       "Wrong input format at line 1\n"},
      {"model index out of range", replace_first(first_point, with_model_index(first_point, "999")),
       "Wrong input format at line 1\n"},
      {"level count beyond the slots", replace_first(first_level_line, two_nodes_level),
       "Wrong input format at line: " + two_nodes_level},
      {"node id out of range", replace_first(first_level_line, first_level_line + "1 600 "),
       "Wrong input format at line:  LEVEL"},
      // levels the radii cannot serve, or that the stored tree does not span
      {"lowest level below the radii", with_level("rt_min_lev", -252), "Wrong input format at line: rt_max_lev"},
      {"top level beyond any radius", with_level("rt_max_lev", 5000), "Wrong input format at line: rt_max_lev"},
      {"fewer levels than announced", with_level("rt_max_lev", max_lev + 1), "Wrong input format at line: "},
      {"more levels than announced", with_level("rt_min_lev", min_lev + 1), "Wrong input format at line: LEVEL"},
      {"no levels", good.substr(0, level_at), "Wrong input format at line: "},
      // a section that does not read fails the whole file, wherever it stands
      {"unknown key in the last section", replace_last("\ntotal_sv ", "\ntotal_SV "),
       "unknown text in model file: \\[total_SV\\]\nError n svm_load_model2\n"},
      {"unknown key in the first section", replace_first("\nnr_class ", "\nnr_klass "),
       "unknown text in model file: \\[nr_klass\\]\nError n svm_load_model2\n"},
      {"unknown svm type", replace_last("svm_type c_svc", "svm_type c_svr"),
       "unknown svm type.\nError n svm_load_model2\n"},
      {"unknown kernel", replace_last("kernel_type rbf", "kernel_type gauss"),
       "unknown kernel function.\nError n svm_load_model2\n"},
      {"no MODELS line", good.substr(0, good.find("MODELS\n")), "Wrong input format at line: "},
      // header fields the writer cannot have written, refused before
      // anything is allocated for them
      {"more points than the file holds", replace_first(header_line("n_points"), "n_points 2147483647"),
       "file: Wrong input format at line: n_points 2147483647\n"},
      {"problems no file can hold", replace_first(header_line("n_local_probs"), "n_local_probs 2147483647"),
       "line: n_local_probs 2147483647\n"},
      {"kernel of no tree distance", replace_first("kernel_type 2\n", "kernel_type 9\n"), "line: kernel_type 9\n"},
      {"sigmoid kernel", replace_first("kernel_type 2\n", "kernel_type 3\n"), "line: kernel_type 3\n"},
      {"svm type of no section", replace_first("svm_type 0\n", "svm_type 5\n"), "line: svm_type 5\n"},
      {"gamma nan", replace_first("gamma -0.5\n", "gamma nan\n"), "line: gamma nan\n"},
      {"gamma infinite", replace_first("gamma -0.5\n", "gamma -inf\n"), "line: gamma -inf\n"},
      {"K below 1", replace_first("\nK 50\n", "\nK 0\n"), "line: K 0\n"},
      {"K above the points", replace_first("\nK 50\n", "\nK " + std::to_string(train.set.count + 1) + "\n"),
       "line: K "},
      {"KP below 1", replace_first("\nKP 25\n", "\nKP -3\n"), "line: KP -3\n"},
      {"negative relaxation", replace_first("PEN 1\n", "PEN -1\n"), "line: PEN -1\n"},
      {"relaxation beyond any tree", replace_first("PEN 1\n", "PEN 2147483647\n"), "line: PEN 2147483647\n"},
      {"text after a value", replace_first("PEN 1\n", "PEN 1x\n"), "line: PEN 1x\n"},
      {"value beyond the int range", replace_first(header_line("rt_min_lev"), "rt_min_lev -99999999999"),
       "line: rt_min_lev -99999999999\n"},
      // point lines other than the writer's
      {"fewer elements than counted", point_with(3, "4"), "^Wrong input format at line 1\n$"},
      {"element count no line holds", point_with(3, "2147483647"), "^Wrong input format at line 1\n$"},
      {"label nan", point_with(0, "nan"), "^Wrong input format at line 1\n$"},
      {"label beyond the int range", point_with(0, "3e9"), "^Wrong input format at line 1\n$"},
      {"rank below -1", point_with(1, "-2"), "^Wrong input format at line 1\n$"},
      {"feature value not finite", point_with(4, "1:inf"), "^Wrong input format at line 1\n$"},
      {"indices out of order", point_with(4, "5:1"), "^Wrong input format at line 1\n$"},
      {"sentinel of another point", point_with(6, "-3:1"), "^Wrong input format at line 1\n$"},
      {"value on the next line", point_with(4, "1:\n"), "^Wrong input format at line 1\n$"},
      {"parent distance nan", replace_first(first_node_line, first_node_line.substr(0, first_node_line.rfind(' ')) + " nan\n"),
       "Wrong input format at line: "},
      // the writer ends every line with a newline: a file without it is cut
      {"cut after the last id", good.substr(0, good.size() - 1), "^Error n svm_load_model2\n$"},
      {"cut inside the last id", good.substr(0, good.size() - 2), "^Error n svm_load_model2\n$"},
  };
  // The training above left OpenMP threads in this process, which a forked
  // child lacks: the child is started afresh instead (the leak checker of
  // the sanitizer build reports the missing threads otherwise).
  const std::string death_test_style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bad_file& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.file("bad"), c.content);
    const std::string bad = dir.file("bad");
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          dup2(STDERR_FILENO, STDOUT_FILENO);
          machine_model m(new cover_tree(nullptr, -1, true));
          read_model_file(&m, bad.c_str());
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
  GTEST_FLAG_SET(death_test_style, death_test_style);
}

}  // namespace
