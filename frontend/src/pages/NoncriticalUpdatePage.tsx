// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { useState } from "react";
import { usePage } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { UpdatePicture } from "../UI/pictures";
import { VersionInfo } from "../UI/VersionInfo";
import { fireAndForget } from "../utils/bridge";
import { T } from "../utils/texts";
import { UpdateButton } from "./UpdateButton";

/** A newer agent exists; updating is the user's choice. */
export const NoncriticalUpdatePage = observer(function NoncriticalUpdatePage() {
  const page = usePage();
  const [remind, setRemind] = useState(false);
  const { number_field: version } = page.state.user;
  return (
    <div className="screen" data-testid="noncritical-page">
      <div className="screen-body centered">
        <UpdatePicture width={190} height={190} />
        <h1 className="heading">{T.optionalUpdate + version + "."}</h1>
        <div className="stack">
          <UpdateButton />
          <MyButton
            type="btnClear"
            onClick={() => {
              fireAndForget((f) => f.SkipAgentUpdate(remind));
              page.dispatch({ type: "back" });
            }}
          >
            {T.skipUpdate}
          </MyButton>
          <label className="checkbox">
            <input type="checkbox" checked={remind} onChange={(e) => setRemind(e.target.checked)} />
            {T.remindLater}
          </label>
        </div>
      </div>
      <VersionInfo />
    </div>
  );
});
