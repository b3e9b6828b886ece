// The banner of an update the automatic check found and did not install.
import "../../assets/update.css";
import type { UpdateOffer } from "../../core/updater";

export interface UpdateBannerProps {
  offer: UpdateOffer;
  installing: boolean;
  onInstall: () => void;
  onLater: () => void;
}

export function UpdateBanner({ offer, installing, onInstall, onLater }: UpdateBannerProps) {
  return (
    <div className="update-banner" role="status">
      <span className="update-banner-text">
        Lumenary {offer.version} is available.{installing ? " Installing…" : ""}
      </span>
      <button
        type="button"
        className="update-banner-install"
        disabled={installing}
        onClick={onInstall}
      >
        {installing ? "Updating…" : "Update now"}
      </button>
      {installing ? null : (
        <button type="button" className="update-banner-later" onClick={onLater}>
          Later
        </button>
      )}
    </div>
  );
}
