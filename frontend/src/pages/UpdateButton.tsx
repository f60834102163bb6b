// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { usePage } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { fireAndForget } from "../utils/bridge";
import { T } from "../utils/texts";

/** "Обновить": starts the update from the kept record's address once; afterwards it says the update runs. */
export const UpdateButton = observer(function UpdateButton() {
  const page = usePage();
  const { updating, user } = page.state;
  const start = () => {
    if (page.state.updating) return;
    page.dispatch({ type: "updateStarted" });
    const downloadUrl = user.error_msg;
    fireAndForget((f) => f.StartUpdateAgent(downloadUrl));
  };
  return (
    <MyButton type="btnBlue" testId="update" disabled={updating} onClick={start}>
      {updating ? T.updating : T.update}
    </MyButton>
  );
});
