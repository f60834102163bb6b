// SPDX-License-Identifier: Apache-2.0
import { observer } from "mobx-react-lite";
import { usePage } from "../store/stores";
import { CloseIcon } from "./pictures";

/** The message banner: fades in over 2 s when shown, out over 1 s when hidden; the close icon removes it. */
export const ErrorStatus = observer(function ErrorStatus() {
  const page = usePage();
  const { colorError, showError, error } = page.state;
  if (colorError !== "red" && colorError !== "green") return null;
  return (
    <div
      className={`banner banner-${colorError} ${showError ? "banner-in" : "banner-out"}`}
      data-testid="banner"
      data-color={colorError}
      data-shown={showError}
    >
      <span className="banner-text">{error}</span>
      <button
        type="button"
        className="banner-close"
        aria-label="close"
        onClick={() => page.dispatch({ type: "closeBanner" })}
      >
        <CloseIcon width={12} height={12} />
      </button>
    </div>
  );
});
