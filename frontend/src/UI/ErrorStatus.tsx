import { observer } from "mobx-react-lite";
import { useStores } from "../store/stores";
import { CloseIcon } from "./pictures";

/** The message banner: fades in over 2 s when shown, out over 1 s when hidden; the close icon removes it. */
export const ErrorStatus = observer(function ErrorStatus() {
  const { errorStore } = useStores();
  if (errorStore.colorError !== "red" && errorStore.colorError !== "green") return null;
  return (
    <div
      className={`banner banner-${errorStore.colorError} ${errorStore.showError ? "banner-in" : "banner-out"}`}
      data-testid="banner"
      data-color={errorStore.colorError}
      data-shown={errorStore.showError}
    >
      <span className="banner-text">{errorStore.error}</span>
      <button type="button" className="banner-close" aria-label="close" onClick={errorStore.close}>
        <CloseIcon width={12} height={12} />
      </button>
    </div>
  );
});
