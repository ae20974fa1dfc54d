// SPDX-License-Identifier: MIT
// Which files of a batch must wait for every earlier file before they
// start.
//
// A file converted while earlier ones still run must find what they would
// have left. An earlier file changes one name only, its output's, and only
// when it is committed; so a file waits when it may open such a name:
// - its input does not exist (an earlier file may write it), or it is a
//   file that an earlier file given `force` replaces, under that name or
//   another one (a hard or symbolic link);
// - an earlier file given `force` replaces something other than a regular
//   file (a symbolic link, through which later names may lead);
// - its output has no name (null: it could not be made) or its directory
//   cannot be looked at.
// Everything else two files share is settled at their turns: outputs take
// their names in command-line order, and a file's refusal of an existing
// output is made again at its turn. The names are looked at once, before
// the batch starts; a file in doubt waits, which is always correct.
#ifndef TONAQ_TONAQ_BATCH_PLAN_H_
#define TONAQ_TONAQ_BATCH_PLAN_H_

namespace tq {

// Sets waits[i] for each of the `count` files, whose inputs and output
// names the run makes are given in command-line order. False, with every
// file waiting, when there is no memory for the plan.
bool plan_batch(const char* const* inputs, const char* const* outputs,
                int count, bool force, bool* waits);

}  // namespace tq

#endif  // TONAQ_TONAQ_BATCH_PLAN_H_
