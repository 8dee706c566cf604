#include "reporter/radar_follower.h"

#include <utility>

namespace kelvane {

RadarFollower::Answer RadarFollower::ask(const RadarQuestion& question, const std::string& url,
                                         const Hold* hold, const std::vector<std::string>& mine,
                                         const LineChoice& lines, const MergedCheck& merged) {
  Answer answer;
  answer.held = hold != nullptr && !version_.empty() && question == shown_;
  answer.asked_at = Clock::now();
  Result<BoardReply> radar = Fail("not asked");
  if (answer.held) {
    BoardClient::RadarWait wait{version_, hold->wait, hold->cut_short};
    radar = client_.get_radar(question.base, question.token, question.user, question.repo, &wait);
    if (!radar && wait.cut_short && wait.cut_short()) {
      // Cut short: the next cycle asks afresh.
      answer.cut_short = true;
      return answer;
    }
  } else {
    radar = client_.get_radar(question.base, question.token, question.user, question.repo);
  }
  if (answer.held && radar && radar->status == 304 && last_view_) {
    // Held to its end without a change: what is shown stays.
    answer.view = *last_view_;
  } else {
    answer.view = radar_view(radar, mine, url, question.repo, lines, merged);
    answer.fresh = radar && radar->status >= 200 && radar->status <= 299;
    if (answer.view.version.empty()) {
      last_view_.reset();
    } else {
      last_view_ = answer.view;
    }
  }
  // A board that answers a held question at once with the reply it was told of does not
  // hold questions: it is asked again after the pause, as one without versions is.
  answer.held_in_vain = answer.held && answer.view.version == version_ &&
                        Clock::now() - answer.asked_at < hold->wait / 2;
  version_ = answer.view.version;
  shown_ = question;
  return answer;
}

}  // namespace kelvane
