import { observer } from "mobx-react-lite";
import { useState } from "react";
import { useNavigate } from "react-router";
import { useStores } from "../store/stores";
import { MyButton } from "../UI/MyButton";
import { UpdatePicture } from "../UI/pictures";
import { VersionInfo } from "../UI/VersionInfo";
import { fireAndForget } from "../utils/bridge";
import { T } from "../utils/texts";

/** A newer agent exists; updating is the user's choice. */
export const NoncriticalUpdatePage = observer(function NoncriticalUpdatePage() {
  const { userStore } = useStores();
  const navigate = useNavigate();
  const [remind, setRemind] = useState(false);
  const { error_msg: downloadUrl, number_field: version } = userStore.user;
  return (
    <div className="screen" data-testid="noncritical-page">
      <div className="screen-body centered">
        <UpdatePicture width={190} height={190} />
        <h1 className="heading">{T.optionalUpdate + version + "."}</h1>
        <div className="stack">
          <MyButton type="btnBlue" onClick={() => fireAndForget((f) => f.StartUpdateAgent(downloadUrl))}>
            {T.update}
          </MyButton>
          <MyButton
            type="btnClear"
            onClick={() => {
              fireAndForget((f) => f.SkipAgentUpdate(remind));
              navigate(-1);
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
